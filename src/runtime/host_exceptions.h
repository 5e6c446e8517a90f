// Host exceptions raised by class name, and the translation of standard-library exceptions.
#pragma once

#include <cstdint>
#include <exception>

#include "entry/host_api.h"

// Raises an instance of `className` (or "RuntimeException" when the host has no such class)
// with Message `message` (may be nil; stays the caller's) and ErrorNumber `errorNumber`.
void RaiseExceptionWithString(const char* className, REALstring message, std::int64_t errorNumber) noexcept;
// The same with a C-text (UTF-8) message and ErrorNumber 0.
void RaiseException(const char* className, const char* text) noexcept;
void RaiseOutOfBoundsException(const char* text) noexcept;

// Raises the host exception that matches a caught standard-library exception.
void ReportCppException(const std::exception& exception) noexcept;
