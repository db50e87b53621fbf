# Compiler launcher, warnings and sanitizers shared by every target.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_library(zm_options INTERFACE)
target_compile_options(zm_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Coroutine frames trip this warning spuriously in g++ 12.
  target_compile_options(zm_options INTERFACE -Wno-maybe-uninitialized -Wno-mismatched-new-delete)
  # In a unity build every source file counts as an included header, so each
  # coroutine frame holding a type of a file's anonymous namespace is flagged.
  target_compile_options(zm_options INTERFACE -Wno-subobject-linkage)
endif()

if(ZM_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
