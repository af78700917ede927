# Compile flags shared by every engine target. Results must be reproducible, so the
# compiler may not fuse multiplies and adds or reorder floating-point arithmetic.
function(quenra3_engine_flags target)
  target_compile_options(${target} PRIVATE -ffp-contract=off -fno-fast-math
                         $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wno-unused-parameter>)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i.86|x86)$" OR QUENRA3_TARGET_I686)
    target_compile_options(${target} PRIVATE -msse2 -mfpmath=sse)
  endif()
endfunction()

# Sanitizers for the sanitize preset.
option(QUENRA3_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(QUENRA3_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
