# xz-utils' liblzma compiled from its source as part of this build: the XZ stream decoder
# and nothing else (no encoders, no multithreaded decoder, no .lzma/.lz containers), with the
# project's toolchain and flags, as a static library that deliverables link privately.
#
#   TARVO_LZMA_SOURCE   (option or environment variable) where the source comes from: a release tarball's URL (default: the
#                       pinned release below), a local tarball, or an unpacked source folder
#   TARVO_LZMA_SHA256   SHA-256 of the tarball; the pinned release's is known, any other URL
#                       needs one; a local tarball is checked when one is given
#
# tarvo_lzma_from_source() defines the target `tarvo_lzma` (lzma.h on its interface) and sets
# TARVO_LZMA_STATIC and TARVO_LZMA_INCLUDE in the caller's scope, as a prebuilt liblzma does.

# The pinned release: xz-utils' own signed tarball (Debian's xz-utils 5.4.1 source package ships
# the same file as its orig tarball), from its release page, else from its former home.
set(TARVO_LZMA_RELEASE_URL "https://github.com/tukaani-project/xz/releases/download/v5.4.1/xz-5.4.1.tar.xz")
set(TARVO_LZMA_RELEASE_MIRROR "https://tukaani.org/xz/xz-5.4.1.tar.xz")
set(TARVO_LZMA_RELEASE_SHA256 "5d9827aa1875b21c288f78864bb26d2650b436ea8d2cad364e4921eb6266a5a5")
# Either may also come from the environment, as TARVO_LZMA_ROOT may.
set(source "${TARVO_LZMA_RELEASE_URL}")
if(NOT "$ENV{TARVO_LZMA_SOURCE}" STREQUAL "")
  set(source "$ENV{TARVO_LZMA_SOURCE}")
endif()
set(TARVO_LZMA_SOURCE "${source}" CACHE STRING
  "xz-utils source for liblzma: release tarball URL, local tarball or unpacked folder")
set(TARVO_LZMA_SHA256 "$ENV{TARVO_LZMA_SHA256}" CACHE STRING "SHA-256 of the xz-utils tarball named by TARVO_LZMA_SOURCE")
unset(source)

# Decoder parts, relative to src/liblzma; the filter set is the one a full liblzma decodes,
# so Android decodes exactly what Linux hosts (Debian's liblzma) decode.
set(TARVO_LZMA_DECODER_SOURCES
  check/check.c check/crc32_small.c check/crc64_small.c
  check/sha256.c
  common/block_decoder.c common/block_header_decoder.c common/block_util.c common/common.c
  common/filter_common.c common/filter_decoder.c common/filter_flags_decoder.c
  common/index_hash.c common/stream_decoder.c common/stream_flags_common.c
  common/stream_flags_decoder.c common/vli_decoder.c common/vli_size.c
  delta/delta_common.c delta/delta_decoder.c
  lz/lz_decoder.c
  lzma/lzma_decoder.c lzma/lzma2_decoder.c
  simple/simple_coder.c simple/simple_decoder.c simple/x86.c simple/powerpc.c simple/ia64.c
  simple/arm.c simple/armthumb.c simple/arm64.c simple/sparc.c)
set(TARVO_LZMA_DECODERS LZMA1 LZMA2 DELTA X86 POWERPC IA64 ARM ARMTHUMB ARM64 SPARC)

# Sets <out> to the unpacked source folder (the one holding src/liblzma).
function(tarvo_lzma_fetch out)
  set(source "${TARVO_LZMA_SOURCE}")
  set(work "${CMAKE_BINARY_DIR}/_deps/xz")
  set(expected "${TARVO_LZMA_SHA256}")
  if(source MATCHES "^[a-z]+://")
    if(NOT expected AND source STREQUAL TARVO_LZMA_RELEASE_URL)
      set(expected "${TARVO_LZMA_RELEASE_SHA256}")
    endif()
    if(NOT expected)
      message(FATAL_ERROR "TARVO_LZMA_SOURCE is a URL other than the pinned release: "
        "set TARVO_LZMA_SHA256 to its tarball's SHA-256")
    endif()
    get_filename_component(name "${source}" NAME)
    set(tarball "${work}/${name}")
    if(EXISTS "${tarball}")
      file(SHA256 "${tarball}" have)
    endif()
    set(urls "${source}")
    if(source STREQUAL TARVO_LZMA_RELEASE_URL)
      list(APPEND urls "${TARVO_LZMA_RELEASE_MIRROR}")
    endif()
    set(why "")
    foreach(url IN LISTS urls)
      if(have STREQUAL expected)
        break()
      endif()
      message(STATUS "liblzma: downloading ${url}")
      file(DOWNLOAD "${url}" "${tarball}.part" TLS_VERIFY ON STATUS status)
      list(GET status 0 code)
      list(GET status 1 message)
      if(code EQUAL 0)
        file(SHA256 "${tarball}.part" have)
        if(have STREQUAL expected)
          file(RENAME "${tarball}.part" "${tarball}")
        else()
          string(APPEND why " ${url}: SHA-256 ${have}, not ${expected};")
        endif()
      else()
        string(APPEND why " ${url}: ${message};")
      endif()
      file(REMOVE "${tarball}.part")
    endforeach()
    if(NOT have STREQUAL expected)
      message(FATAL_ERROR "liblzma: downloading failed:${why} set TARVO_LZMA_SOURCE to a local "
        "xz-utils tarball or folder, or TARVO_LZMA_ROOT to a prebuilt liblzma")
    endif()
  elseif(IS_DIRECTORY "${source}")
    if(NOT EXISTS "${source}/src/liblzma/api/lzma.h")
      message(FATAL_ERROR "TARVO_LZMA_SOURCE ${source} is not an xz-utils source folder (no src/liblzma/api/lzma.h)")
    endif()
    set(${out} "${source}" PARENT_SCOPE)
    return()
  elseif(EXISTS "${source}")
    set(tarball "${source}")
    file(SHA256 "${tarball}" have)
    if(expected AND NOT have STREQUAL expected)
      message(FATAL_ERROR "liblzma: ${tarball} has SHA-256 ${have}, not TARVO_LZMA_SHA256 ${expected}")
    endif()
  else()
    message(FATAL_ERROR "TARVO_LZMA_SOURCE '${source}' is neither a URL, a tarball nor a folder")
  endif()

  # Unpacked once per tarball content: a changed tarball gets a fresh folder.
  file(SHA256 "${tarball}" digest)
  string(SUBSTRING "${digest}" 0 16 digest)
  set(unpacked "${work}/src-${digest}")
  if(NOT EXISTS "${unpacked}/.complete")
    file(REMOVE_RECURSE "${unpacked}")
    file(ARCHIVE_EXTRACT INPUT "${tarball}" DESTINATION "${unpacked}")
    file(TOUCH "${unpacked}/.complete")
  endif()
  file(GLOB top LIST_DIRECTORIES true "${unpacked}/*/src/liblzma/api/lzma.h")
  list(LENGTH top count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "liblzma: ${tarball} does not hold one xz-utils source tree")
  endif()
  get_filename_component(top "${top}" DIRECTORY)  # api
  get_filename_component(top "${top}/../../.." ABSOLUTE)
  set(${out} "${top}" PARENT_SCOPE)
endfunction()

function(tarvo_lzma_from_source)
  if(TARGET tarvo_lzma)
    set(TARVO_LZMA_STATIC tarvo_lzma PARENT_SCOPE)
    get_target_property(include tarvo_lzma INTERFACE_INCLUDE_DIRECTORIES)
    set(TARVO_LZMA_INCLUDE "${include}" PARENT_SCOPE)
    return()
  endif()
  tarvo_lzma_fetch(xz)
  set(lib "${xz}/src/liblzma")
  set(sources "")
  foreach(file IN LISTS TARVO_LZMA_DECODER_SOURCES)
    if(NOT EXISTS "${lib}/${file}")
      message(FATAL_ERROR "liblzma: ${lib}/${file} is missing: this xz-utils release is laid out "
        "differently from the pinned one (${TARVO_LZMA_RELEASE_URL})")
    endif()
    list(APPEND sources "${lib}/${file}")
  endforeach()
  file(STRINGS "${lib}/api/lzma/version.h" version REGEX "^#define LZMA_VERSION_(MAJOR|MINOR|PATCH) ")
  string(REGEX REPLACE "[^0-9;]" "" version "${version}")
  list(JOIN version "." version)
  message(STATUS "liblzma: xz-utils ${version} decoder from ${xz}")

  add_library(tarvo_lzma STATIC ${sources})
  target_include_directories(tarvo_lzma SYSTEM PUBLIC "${lib}/api")
  target_include_directories(tarvo_lzma PRIVATE "${lib}/common" "${lib}/check" "${lib}/lz"
    "${lib}/rangecoder" "${lib}/lzma" "${lib}/delta" "${lib}/simple" "${xz}/src/common")
  # What xz-utils' configure finds on a little-endian clang or GCC target, but for visibility:
  # liblzma's interface is hidden in the objects themselves (HAVE_VISIBILITY=0 leaves it to the
  # hidden default), so no deliverable can export it whatever its link options.
  set(defs HAVE_STDBOOL_H HAVE__BOOL HAVE_STDINT_H HAVE_INTTYPES_H HAVE___BUILTIN_BSWAPXX
    HAVE_VISIBILITY=0 HAVE_INTERNAL_SHA256 HAVE_CHECK_CRC32 HAVE_CHECK_CRC64 HAVE_CHECK_SHA256
    HAVE_DECODERS
    # Built for size: CRC tables computed on first use (pthread_once) instead of 16 KB of
    # constant tables; nothing runs when the library is loaded.
    HAVE_SMALL MYTHREAD_POSIX)
  foreach(decoder IN LISTS TARVO_LZMA_DECODERS)
    list(APPEND defs HAVE_DECODER_${decoder})
  endforeach()
  if(CMAKE_C_BYTE_ORDER STREQUAL "BIG_ENDIAN")
    list(APPEND defs WORDS_BIGENDIAN)
  endif()
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|aarch64|arm64)$")
    list(APPEND defs TUKLIB_FAST_UNALIGNED_ACCESS)
  endif()
  target_compile_definitions(tarvo_lzma PRIVATE ${defs})
  # Same code generation as the deliverable it goes into.
  set_target_properties(tarvo_lzma PROPERTIES POSITION_INDEPENDENT_CODE ON C_VISIBILITY_PRESET hidden)
  # -Os: the decoder runs once, on the runtime's compressed symbol table (.gnu_debugdata) at
  # start-up, so size wins over speed.
  target_compile_options(tarvo_lzma PRIVATE -ffunction-sections -fdata-sections -Os)
  if(TARGET tarvo_flags)
    target_link_libraries(tarvo_lzma PRIVATE tarvo_flags)
  endif()
  set(TARVO_LZMA_STATIC tarvo_lzma PARENT_SCOPE)
  set(TARVO_LZMA_INCLUDE "${lib}/api" PARENT_SCOPE)
endfunction()
