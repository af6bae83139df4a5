# Build conventions shared by every deliverable, fixture and test.

# ABI names as an app's jniLibs folder spells them.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(TARVO_ABI arm64-v8a)
  set(TARVO_DEBIAN_ARCH arm64)
  set(TARVO_TRIPLET aarch64-linux-gnu)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(TARVO_ABI x86_64)
  set(TARVO_DEBIAN_ARCH amd64)
  set(TARVO_TRIPLET x86_64-linux-gnu)
else()
  message(FATAL_ERROR "unsupported processor ${CMAKE_SYSTEM_PROCESSOR}: build for arm64 or x86_64")
endif()

set(TARVO_OUT_DIR "${CMAKE_BINARY_DIR}/out/${TARVO_ABI}" CACHE PATH "where the deliverables are placed")
# Release builds also write each deliverable stripped to <dist>/jni/<abi>/ and keep the
# unstripped file, with its full debug information, in <dist>/symbols/<abi>/; the two carry
# the same GNU build ID, which is how a crash report's frames find their symbols.
set(TARVO_DIST_DIR "" CACHE PATH "release output: stripped deliverables and their symbols")

# Sanitizer builds instrument everything, deliverables included.
set(TARVO_SANITIZE "" CACHE STRING "sanitizers for every target, e.g. address,undefined")
if(TARVO_SANITIZE)
  add_compile_options(-fsanitize=${TARVO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TARVO_SANITIZE})
endif()

add_library(tarvo_flags INTERFACE)
target_compile_options(tarvo_flags INTERFACE
  -Wall -Wextra -Wshadow -Wno-unused-parameter)
target_compile_features(tarvo_flags INTERFACE cxx_std_17)

# Android interfaces that glibc lacks (platform log, system properties) come from the
# host platform layer, linked statically and privately into whatever needs them.
add_library(tarvo_platform INTERFACE)
if(ANDROID)
  target_link_libraries(tarvo_platform INTERFACE log)
else()
  target_link_libraries(tarvo_platform INTERFACE android_host)
endif()

# Deliverables are linked with lld, as the NDK links them. GNU ld pads the file so that the
# end of RELRO falls on a 16 KB boundary (up to 16 KB of zeros per library); lld keeps each
# segment's file offset congruent to its address and the file compact.
if(NOT ANDROID)
  find_program(TARVO_LLD ld.lld REQUIRED)
  # A cross gcc looks for a triplet-prefixed ld.lld; -B hands it the plain one.
  file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/lld")
  file(CREATE_LINK "${TARVO_LLD}" "${CMAKE_BINARY_DIR}/lld/ld.lld" SYMBOLIC)
  set(TARVO_LLD_OPTIONS "-B${CMAKE_BINARY_DIR}/lld" -fuse-ld=lld)
endif()

# tarvo_deliverable(<target> <file-name> [COLD]): a shipped library or executable. Exports
# only what the sources mark visible, keeps static dependencies private, loads on 16 KB-page
# devices, and lands in TARVO_OUT_DIR under its shipped file name. COLD code runs at start-up
# or once per event (a crash, an ANR), never in the app's steady work: it is optimised for
# size rather than speed.
function(tarvo_deliverable target file_name)
  cmake_parse_arguments(D "COLD" "" "" ${ARGN})
  target_link_libraries(${target} PRIVATE tarvo_flags tarvo_platform)
  if(D_COLD)
    target_compile_options(${target} PRIVATE -Os)
  endif()
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    POSITION_INDEPENDENT_CODE ON
    PREFIX "" SUFFIX "" OUTPUT_NAME "${file_name}"
    LIBRARY_OUTPUT_DIRECTORY "${TARVO_OUT_DIR}"
    RUNTIME_OUTPUT_DIRECTORY "${TARVO_OUT_DIR}"
    BUILD_RPATH_USE_ORIGIN ON
    SKIP_BUILD_RPATH ON)
  # No exception crosses or is thrown inside a shipped library.
  target_compile_options(${target} PRIVATE -ffunction-sections -fdata-sections
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>)
  # Nothing asks a type at run time, so the Android builds carry no type information: a class
  # with virtual functions would otherwise pull the static C++ runtime's type-matching code
  # (some 4 KB a library) in. The Linux builds keep it for the tests that derive from our
  # classes; the sources compile either way.
  if(ANDROID)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-rtti>)
  endif()
  target_link_options(${target} PRIVATE ${TARVO_LLD_OPTIONS}
    -Wl,-z,max-page-size=16384 -Wl,--gc-sections -Wl,--exclude-libs,ALL
    -Wl,--build-id=sha1 -Wl,-z,noexecstack)
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "SHARED_LIBRARY")
    target_link_options(${target} PRIVATE -Wl,--no-undefined
      "-Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/deliverable.map")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${PROJECT_SOURCE_DIR}/cmake/deliverable.map")
  endif()
  if(TARVO_DIST_DIR)
    set(stripped "${TARVO_DIST_DIR}/jni/${TARVO_ABI}")
    set(symbols "${TARVO_DIST_DIR}/symbols/${TARVO_ABI}")
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E make_directory "${stripped}" "${symbols}"
      COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:${target}>" "${symbols}/${file_name}"
      COMMAND "${CMAKE_STRIP}" --strip-all -o "${stripped}/${file_name}" "$<TARGET_FILE:${target}>"
      VERBATIM)
  endif()
endfunction()

# tarvo_test(<target> [JVM] [TIMEOUT s] SOURCES ... LIBS ...): a GoogleTest program whose
# cases are listed when ctest runs (so cross builds need no emulator at build time) and
# each case runs in a process of its own: the system keeps per-process singletons.
function(tarvo_test target)
  cmake_parse_arguments(T "JVM" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE tarvo_flags tarvo_test_support GTest::gtest_main ${T_LIBS})
  set(labels ${T_LABELS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  if(T_JVM)
    target_link_libraries(${target} PRIVATE tarvo_test_jvm)
    list(APPEND labels jvm)
    if(CMAKE_CROSSCOMPILING)
      math(EXPR T_TIMEOUT "${T_TIMEOUT} * 3")
    endif()
  endif()
  # The JVM cannot share a process with ASan (it handles SIGSEGV itself and maps its heap
  # where the shadow memory lives): sanitizer builds keep the target but neither build nor run it.
  if(T_JVM AND TARVO_SANITIZE)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${labels}")
endfunction()
