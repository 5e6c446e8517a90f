#!/usr/bin/env bash
# Checks the tables of the built plug-in file that the host and the user's machine rely on:
#   check_binary_tables.sh so  FILE NM [OBJDUMP]
#       the shared object's dynamic symbol table defines exactly one symbol, REALPluginMain;
#       with OBJDUMP, also that it needs only the C library's own shared objects (the C++ and
#       GCC runtimes are linked in; not so in sanitizer builds, which therefore leave it out).
#   check_binary_tables.sh dll FILE OBJDUMP MAJOR MINOR
#       the DLL exports exactly REALPluginMain, imports only Windows system DLLs (the C++ and
#       GCC runtimes and winpthread are linked in, so users need nothing beside the DLL), and
#       carries a version resource whose fixed part holds version MAJOR.MINOR.
# Prints every fault found and exits 1 if there was any.
set -u

kind=${1:?kind: so or dll}
file=${2:?plug-in file}
tool=${3:?nm or objdump}
faults=0
fault() {
  echo "FAULT: $*" >&2
  faults=$((faults + 1))
}

[ -f "$file" ] || { echo "FAULT: no such file: $file" >&2; exit 1; }

case $kind in
so)
  if ! symbols=$("$tool" -D --defined-only "$file"); then
    echo "FAULT: $tool could not read $file" >&2
    exit 1
  fi
  names=$(printf '%s\n' "$symbols" | awk 'NF { print $NF }' | sort)
  [ "$names" = "REALPluginMain" ] || fault "dynamic symbols defined should be exactly REALPluginMain, are: $(echo $names)"
  printf '%s\n' "$symbols" | grep -Eq '^[0-9a-f]+ T REALPluginMain$' ||
    fault "REALPluginMain is not a global function in the text section"
  if [ -n "${4:-}" ]; then
    if ! private=$("$4" -p "$file"); then
      echo "FAULT: $4 could not read $file" >&2
      exit 1
    fi
    for needed in $(printf '%s\n' "$private" | awk '$1 == "NEEDED" { print $2 }'); do
      case $needed in
      libc.so.* | libm.so.* | ld-linux-x86-64.so.* | libdl.so.* | libpthread.so.* | librt.so.*) ;;
      # The shared unwinder, so that exceptions cross the host's and the plug-in's frames alike.
      libgcc_s.so.1) ;;
      *) fault "needs $needed, which is neither the C library nor the shared unwinder" ;;
      esac
    done
  fi
  ;;
dll)
  major=${4:?major version}
  minor=${5:?minor version}
  if ! private=$("$tool" -p "$file") || ! headers=$("$tool" -h "$file"); then
    echo "FAULT: $tool could not read $file" >&2
    exit 1
  fi
  # The name table lists one "[ n] name" line per export after its heading, up to a blank line.
  exports=$(printf '%s\n' "$private" |
    awk '/^\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
         on && /^[[:space:]]*$/ { on = 0 }
         on && /^[[:space:]]*\[ *[0-9]+\] [^ ]+$/ { print $NF }' | sort)
  [ "$exports" = "REALPluginMain" ] || fault "exports should be exactly REALPluginMain, are: $(echo $exports)"

  imports=$(printf '%s\n' "$private" | awk '/DLL Name:/ { print $NF }')
  [ -n "$imports" ] || fault "no import table found"
  for dll in $imports; do
    lower=$(printf '%s' "$dll" | tr '[:upper:]' '[:lower:]')
    case $lower in
    kernel32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-*.dll | ntdll.dll | user32.dll | advapi32.dll) ;;
    *) fault "imports $dll, which is not a Windows system DLL" ;;
    esac
  done

  printf '%s\n' "$headers" | grep -Eq '[[:space:]]\.rsrc[[:space:]]' || fault "no .rsrc section"
  # The version resource in the file's bytes: its key "VS_VERSION_INFO" in UTF-16LE, then the
  # fixed part's signature 0xFEEF04BD, its structure version and the file version's high
  # word pair (minor, major as 16-bit little-endian values).
  hex=$(od -An -v -tx1 "$file" | tr -d ' \n')
  key=$(printf 'VS_VERSION_INFO' | od -An -v -tx1 | tr -d ' \n' | sed 's/\(..\)/\100/g')
  printf '%s' "$hex" | grep -q "$key" || fault "no VS_VERSION_INFO key (UTF-16) in the file"
  version=$(printf '%02x%02x%02x%02x' $((minor & 255)) $((minor >> 8)) $((major & 255)) $((major >> 8)))
  printf '%s' "$hex" | grep -Eq "bd04effe.{8}$version" ||
    fault "no fixed version information with file version $major.$minor"
  ;;
*)
  echo "usage: $0 so FILE NM [OBJDUMP] | dll FILE OBJDUMP MAJOR MINOR" >&2
  exit 2
  ;;
esac

[ "$faults" -eq 0 ] && echo "$kind tables of $file: as expected"
[ "$faults" -eq 0 ]
