// Host exceptions raised by class name, and the translation of native exceptions.
//
// None of these lets a native exception out, whatever the host's entry points throw; each
// returns normally once the host has taken the exception (or once raising proved impossible).
#pragma once

#include <cstdint>
#include <exception>

#include "entry/host_api.h"

// Raises an instance of `className` (or "RuntimeException" when the host has no such class)
// with Message `message` (may be nil; stays the caller's) and ErrorNumber `errorNumber`.
// Raises nothing when neither class can be instantiated.
void RaiseExceptionWithString(const char* className, REALstring message, std::int64_t errorNumber) noexcept;
// The same with a C-text (UTF-8) message and ErrorNumber 0.
void RaiseException(const char* className, const char* text) noexcept;
// RaiseException("OutOfBoundsException", text).
void RaiseOutOfBoundsException(const char* text) noexcept;

// Raises the host exception that matches a caught standard-library exception: its class by the
// exception's kind, its Message the kind's text plus the exception's description.
// When called while another translation is under way on this thread (raising it failed inside
// string building again), gives up without raising, so a failing host cannot recurse forever.
void ReportCppException(const std::exception& exception) noexcept;
// The same for a caught exception of no standard kind: a RuntimeException with a fixed message.
void ReportUnnamedCppException() noexcept;
