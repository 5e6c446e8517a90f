# One warning set for every target of the project; warnings are errors.
add_library(nsn_warnings INTERFACE)
target_compile_options(nsn_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Werror
  -Wshadow -Wconversion -Wsign-conversion -Wformat=2 -Wformat-security
  -Wcast-qual -Wold-style-cast -Wnon-virtual-dtor -Woverloaded-virtual
  -Wnull-dereference -Wdouble-promotion -Wimplicit-fallthrough
  -Wmissing-declarations -Wundef)
