# Included by the top-level CMakeLists.txt before the sources when BELMO_FUZZ
# is on: the choice of the fuzz targets' driver (see fuzz/CMakeLists.txt)
# and, for a fuzzing engine, coverage on every C++ file. C files stay
# without it: the coverage callbacks themselves (fuzz/*_coverage.c) are C.
set(BELMO_FUZZ_ENGINE "replay" CACHE STRING "Driver of the fuzz targets: libfuzzer, afl or replay")
set(BELMO_LIBFUZZER_LIB "/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a"
    CACHE FILEPATH "The in-process fuzzing engine's library (Debian's libclang-rt-14-dev)")
set(BELMO_AFL_LIB_DIR "/usr/lib/afl" CACHE PATH "Folder of the AFL++ driver and runtime")
if(BELMO_FUZZ_ENGINE STREQUAL "libfuzzer")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fsanitize-coverage=trace-pc,trace-cmp>)
elseif(BELMO_FUZZ_ENGINE STREQUAL "afl")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fsanitize-coverage=trace-pc>)
endif()
