# Turns one Metal kernel source into a C++17 translation unit for the emulated device (run with
# cmake -P). The source is compiled as it is, against engine/backends/metal/shim, after a few
# forms the shim cannot express as C++ are rewritten in place (each line keeps its number, so
# a compile error names the source's line):
#   [const] device T* / constant T* / threadgroup T*   ->  metal::ptr<[const] T>  (checked)
#   constant T&                                         ->  const T&
#   constant T name [[function_constant(N)]]            ->  a value read from the dispatch
#   constant T name = expression                        ->  evaluated where it is used
#   threadgroup T name...                               ->  storage shared by a threadgroup
# The unit defines the source's kernel table under the name `vorn_metal_module_<NAME>`, with
# the source text itself, which the device compares with the text it is asked to compile.
#
# Inputs: SOURCE (path), OUTPUT (path), NAME (identifier), ASYNC (0 or 1).

file(READ "${SOURCE}" original)
set(text "${original}")

set(id "[A-Za-z_][A-Za-z_0-9]*")
set(lead "(^|[^A-Za-z_0-9])")
string(REGEX REPLACE "${lead}const[ \t]+device[ \t]+(${id})[ \t]*\\*" "\\1::metal::ptr<const \\2> " text "${text}")
string(REGEX REPLACE "${lead}device[ \t]+const[ \t]+(${id})[ \t]*\\*" "\\1::metal::ptr<const \\2> " text "${text}")
string(REGEX REPLACE "${lead}device[ \t]+(${id})[ \t]*\\*" "\\1::metal::ptr<\\2> " text "${text}")
string(REGEX REPLACE "${lead}constant[ \t]+(${id})[ \t]*\\*" "\\1::metal::ptr<const \\2> " text "${text}")
string(REGEX REPLACE "${lead}threadgroup[ \t]+(${id})[ \t]*\\*" "\\1::metal::ptr<\\2> " text "${text}")
string(REGEX REPLACE "${lead}constant[ \t]+(${id})[ \t]*&" "\\1const \\2&" text "${text}")
string(REGEX REPLACE
  "${lead}constant[ \t]+(${id})[ \t]+(${id})[ \t]*\\[\\[[ \t]*function_constant[ \t]*\\([ \t]*([0-9]+)[ \t]*\\)[ \t]*\\]\\]"
  "\\1METAL_SHIM_FUNCTION_CONSTANT(\\2, \\3, \\4)" text "${text}")
string(REGEX REPLACE "${lead}constant[ \t]+(${id})[ \t]+(${id})[ \t]*=([^;]*)"
  "\\1METAL_SHIM_PROGRAM_CONSTANT(\\2, \\3, \\4)" text "${text}")
string(REGEX REPLACE "${lead}threadgroup[ \t]+(${id})" "\\1threadgroup_storage \\2" text "${text}")

# Kernel names, from the text without its line comments.
string(REGEX REPLACE "//[^\n]*" "" scan "${original}")
string(REGEX MATCHALL "kernel[ \t\r\n]+void[ \t\r\n]+${id}[ \t\r\n]*\\(" found "${scan}")
set(entries "")
set(count 0)
foreach(match IN LISTS found)
  string(REGEX REPLACE "kernel[ \t\r\n]+void[ \t\r\n]+(${id}).*" "\\1" kernel "${match}")
  string(APPEND entries "    METAL_SHIM_KERNEL(vorn_metal_kernels_${NAME}, ${kernel}),\n")
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${SOURCE}: no kernel void NAME(...) found")
endif()
get_filename_component(file_name "${SOURCE}" NAME)
string(FIND "${original}" ")vorn_msl_text\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${SOURCE}: holds the generated unit's text delimiter")
endif()

set(unit "// Generated from ${SOURCE} with VORN_ASYNC_COPY ${ASYNC}; do not edit.
#include <metal_stdlib>

namespace vorn_metal_kernels_${NAME} {
#define VORN_ASYNC_COPY ${ASYNC}
#line 1 \"${SOURCE}\"
${text}
#undef VORN_ASYNC_COPY
}  // namespace vorn_metal_kernels_${NAME}

namespace {
const ::vorn::metal::shim::Kernel kKernels[] = {
${entries}};
}  // namespace

extern const ::vorn::metal::shim::Module vorn_metal_module_${NAME};
const ::vorn::metal::shim::Module vorn_metal_module_${NAME} = {
    \"${file_name}\", ${ASYNC}, R\"vorn_msl_text(${original})vorn_msl_text\", kKernels, ${count}};
")

# Written only when it changed, so that an unchanged source compiles nothing again.
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL unit)
  file(WRITE "${OUTPUT}" "${unit}")
endif()
