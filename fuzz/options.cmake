# Compiler settings of the fuzz build (TOLVO_FUZZ): every source of the
# program's libraries is instrumented for coverage and checked by ASan and UBSan; only
# the targets themselves link libFuzzer's main.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "TOLVO_FUZZ needs clang (e.g. -DCMAKE_CXX_COMPILER=clang++-16)")
endif()
if(TOLVO_SANITIZE OR TOLVO_TSAN)
  message(FATAL_ERROR "TOLVO_FUZZ brings its own sanitizers")
endif()
# libstdc++ 12 hides std::expected from compilers that announce concepts
# older than C++20's final revision, which clang 16 still does.
add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined)
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
# Light optimisation keeps the executions fast and the build short; assertions
# stay on, as they are checks worth fuzzing too.
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -gline-tables-only")
