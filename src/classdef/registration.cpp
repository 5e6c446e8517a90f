// Definition checking and host adaptation. (Being written: for now registers unchecked.)
#include "classdef/class_records.h"
#include "entry/host_api.h"
#include "entry/plugin_entry.h"

void RegisterClassChecked(REALclassDefinition* definition) noexcept {
  if (definition == nullptr || gpartname == nullptr) return;
  try {
    PluginRegisterClass(definition);
  } catch (...) {
  }
}
