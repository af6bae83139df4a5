# Toolchain for Android without an NDK: clang with an Android target triple at API 21, the
# platform C library's own headers from an Android sysroot folder (headers and symbol maps of
# bionic), LLVM's libc++ headers, the NDK-style jni.h and android/log.h from Debian's packages.
# An NDK build uses the NDK's own toolchain file instead.
#
#   -DTARVO_ANDROID_SYSROOT=<folder with libc/include>   -DTARVO_ANDROID_ABI=arm64-v8a|x86_64
#
# Two uses:
# - compiling only (scripts/android-gate): libc++'s headers as Debian ships them;
# - linking (scripts/build android-<abi>), with
#     -DTARVO_ANDROID_PLATFORM=<folder>  stubs of the platform's libraries and the start files
#                                        (scripts/android-platform), zlib's headers in include/
#     -DTARVO_ANDROID_RUNTIME=<folder>   libc++, libc++abi and compiler-rt's builtins built for
#                                        the ABI, with their headers (scripts/android-runtime)
#   lld links every library between crtbegin_so.o and crtend_so.o and the executable between
#   crtbegin_dynamic.o and crtend_android.o, against the stubs, with the runtime static (and
#   kept private by the deliverables' --exclude-libs).
# CMake's compiler checks build static libraries only, in both uses.

set(TARVO_ANDROID_API 21)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARVO_ANDROID_SYSROOT TARVO_ANDROID_ABI
  TARVO_ANDROID_PLATFORM TARVO_ANDROID_RUNTIME)
if(NOT TARVO_ANDROID_SYSROOT OR NOT EXISTS "${TARVO_ANDROID_SYSROOT}/libc/include/android/api-level.h")
  message(FATAL_ERROR "TARVO_ANDROID_SYSROOT must name a folder with bionic's libc/include")
endif()

if(TARVO_ANDROID_ABI STREQUAL "arm64-v8a")
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
  set(triple aarch64-linux-android${TARVO_ANDROID_API})
  set(kernel_asm asm-arm64)
elseif(TARVO_ANDROID_ABI STREQUAL "x86_64")
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
  set(triple x86_64-linux-android${TARVO_ANDROID_API})
  set(kernel_asm asm-x86)
else()
  message(FATAL_ERROR "TARVO_ANDROID_ABI must be arm64-v8a or x86_64, not '${TARVO_ANDROID_ABI}'")
endif()

# Linux, not CMake's Android platform (which looks for an NDK); the project's Android
# branches key on ANDROID, set here as the NDK's toolchain file sets it.
set(CMAKE_SYSTEM_NAME Linux)
set(ANDROID ON)
set(ANDROID_ABI "${TARVO_ANDROID_ABI}")
set(ANDROID_PLATFORM "android-${TARVO_ANDROID_API}")
set(ANDROID_PLATFORM_LEVEL ${TARVO_ANDROID_API})
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# Bionic has the POSIX threads in its C library (without pthread_cancel, which the probe of
# FindThreads calls), as the NDK build finds it.
set(CMAKE_HAVE_LIBC_PTHREAD ON CACHE INTERNAL "")

find_program(TARVO_ANDROID_CLANG NAMES clang-14 clang REQUIRED)
find_program(TARVO_ANDROID_CLANGXX NAMES clang++-14 clang++ REQUIRED)
set(CMAKE_C_COMPILER "${TARVO_ANDROID_CLANG}")
set(CMAKE_CXX_COMPILER "${TARVO_ANDROID_CLANGXX}")
find_program(TARVO_ANDROID_AR NAMES llvm-ar-14 llvm-ar REQUIRED)
find_program(TARVO_ANDROID_RANLIB NAMES llvm-ranlib-14 llvm-ranlib REQUIRED)
set(CMAKE_AR "${TARVO_ANDROID_AR}")
set(CMAKE_RANLIB "${TARVO_ANDROID_RANLIB}")
set(CMAKE_C_COMPILER_TARGET ${triple})
set(CMAKE_CXX_COMPILER_TARGET ${triple})

execute_process(COMMAND "${TARVO_ANDROID_CLANG}" -print-resource-dir
  OUTPUT_VARIABLE resource_dir OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
get_filename_component(clang_real "${TARVO_ANDROID_CLANG}" REALPATH)
get_filename_component(llvm_root "${clang_real}/../.." ABSOLUTE)
if(TARVO_ANDROID_RUNTIME)
  set(libcxx_include "${TARVO_ANDROID_RUNTIME}/include/c++/v1")
else()
  set(libcxx_include "${llvm_root}/include/c++/v1")
endif()
set(jni_include /usr/include/android/nativehelper)
set(log_include /usr/include/android)
foreach(need "${libcxx_include}/vector" "${jni_include}/jni.h" "${log_include}/android/log.h")
  if(NOT EXISTS "${need}")
    message(FATAL_ERROR "${need} is missing (scripts/install-deps installs libc++-14-dev, "
      "android-libnativehelper-dev and android-liblog-dev)")
  endif()
endforeach()

set(sys "${TARVO_ANDROID_SYSROOT}/libc")
set(c_includes
  "-isystem ${resource_dir}/include" "-isystem ${jni_include}" "-isystem ${sys}/include"
  "-isystem ${sys}/kernel/uapi" "-isystem ${sys}/kernel/uapi/${kernel_asm}"
  "-isystem ${sys}/kernel/android/uapi" "-isystem ${log_include}")
if(TARVO_ANDROID_PLATFORM)
  list(APPEND c_includes "-isystem ${TARVO_ANDROID_PLATFORM}/include")
endif()
list(JOIN c_includes " " c_includes)

# What an NDK build adds to every compile (hardening, sections, unwind tables), then
# the gate's own: any call to a function API 21 lacks is an error, and so is any warning.
set(ndk_flags "-DANDROID -D_FORTIFY_SOURCE=2 -fstack-protector-strong -funwind-tables -fdata-sections -ffunction-sections -Wformat -Werror=format-security")
set(gate_flags "-Werror -Werror=unguarded-availability")
set(CMAKE_C_FLAGS_INIT "-nostdinc ${c_includes} ${ndk_flags} ${gate_flags}")
set(CMAKE_CXX_FLAGS_INIT "-nostdinc -nostdinc++ -isystem ${libcxx_include} ${c_includes} ${ndk_flags} ${gate_flags}")

# The platform folder as an NDK sysroot has it: find_package(ZLIB) finds zlib.h and libz.so there.
set(CMAKE_FIND_ROOT_PATH "${TARVO_ANDROID_SYSROOT}" ${TARVO_ANDROID_PLATFORM})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(TARVO_ANDROID_PLATFORM AND TARVO_ANDROID_RUNTIME)
  set(crt "${TARVO_ANDROID_PLATFORM}/lib")
  set(rt "${TARVO_ANDROID_RUNTIME}/lib")
  foreach(need "${crt}/crtbegin_so.o" "${crt}/libc.so" "${rt}/libc++_static.a" "${rt}/libclang_rt.builtins.a")
    if(NOT EXISTS "${need}")
      message(FATAL_ERROR "${need} is missing (scripts/build android-<abi> writes it)")
    endif()
  endforeach()
  find_program(TARVO_ANDROID_STRIP NAMES llvm-strip-14 llvm-strip REQUIRED)
  set(CMAKE_STRIP "${TARVO_ANDROID_STRIP}" CACHE FILEPATH "" FORCE)
  # What the NDK's clang passes for Android below API 23: both hash tables, immediate binding,
  # RELRO; nothing of the host's start files or libraries.
  set(link_flags "-Qunused-arguments -fuse-ld=lld -nostdlib -L${crt} -Wl,--hash-style=both -Wl,-z,now -Wl,-z,relro -Wl,--fatal-warnings")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "${link_flags}")
  set(CMAKE_EXE_LINKER_FLAGS_INIT "${link_flags}")
  set(CMAKE_MODULE_LINKER_FLAGS_INIT "${link_flags}")
  # The runtime, then the platform's libraries; the builtins last, as every archive may need them.
  set(runtime_libs "${rt}/libc++_static.a ${rt}/libc++abi.a ${rt}/libclang_rt.builtins.a -Wl,--push-state,--as-needed -lm -ldl -Wl,--pop-state -lc ${rt}/libclang_rt.builtins.a")
  foreach(lang C CXX)
    set(CMAKE_${lang}_CREATE_SHARED_LIBRARY
      "<CMAKE_${lang}_COMPILER> <CMAKE_SHARED_LIBRARY_${lang}_FLAGS> <LANGUAGE_COMPILE_FLAGS> <LINK_FLAGS> <CMAKE_SHARED_LIBRARY_CREATE_${lang}_FLAGS> <SONAME_FLAG><TARGET_SONAME> -o <TARGET> ${crt}/crtbegin_so.o <OBJECTS> <LINK_LIBRARIES> ${runtime_libs} ${crt}/crtend_so.o")
    set(CMAKE_${lang}_CREATE_SHARED_MODULE "${CMAKE_${lang}_CREATE_SHARED_LIBRARY}")
    set(CMAKE_${lang}_LINK_EXECUTABLE
      "<CMAKE_${lang}_COMPILER> <FLAGS> <CMAKE_${lang}_LINK_FLAGS> <LINK_FLAGS> -o <TARGET> ${crt}/crtbegin_dynamic.o <OBJECTS> <LINK_LIBRARIES> ${runtime_libs} ${crt}/crtend_android.o")
  endforeach()
endif()
