# RtAudio 6.0.1, extracted by scripts/fetch-rtaudio.js at install time and
# compiled into the module as a static library with the platform's APIs.
set(RTAUDIO_DIR ${CMAKE_SOURCE_DIR}/third_party/rtaudio)
if(NOT EXISTS ${RTAUDIO_DIR}/RtAudio.cpp)
  message(FATAL_ERROR "RtAudio source missing in ${RTAUDIO_DIR}: run 'node scripts/fetch-rtaudio.js' (npm install does)")
endif()

# The few passages this build changes are replaced in a copy; configuring
# stops if a passage is not found, so a new RtAudio cannot lose a change
# unnoticed.
file(READ ${RTAUDIO_DIR}/RtAudio.cpp QUORVEX_RTAUDIO_SOURCE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${RTAUDIO_DIR}/RtAudio.cpp)
macro(quorvex_patch_rtaudio FROM TO WHAT)
  string(FIND "${QUORVEX_RTAUDIO_SOURCE}" "${FROM}" QUORVEX_RTAUDIO_AT)
  if(QUORVEX_RTAUDIO_AT EQUAL -1)
    message(FATAL_ERROR "RtAudio.cpp: ${WHAT} was not found")
  endif()
  string(REPLACE "${FROM}" "${TO}" QUORVEX_RTAUDIO_SOURCE "${QUORVEX_RTAUDIO_SOURCE}")
endmacro()

add_library(rtaudio STATIC ${CMAKE_BINARY_DIR}/rtaudio-patched/RtAudio.cpp)
target_include_directories(rtaudio SYSTEM PUBLIC ${RTAUDIO_DIR})
find_package(Threads REQUIRED)
target_link_libraries(rtaudio PUBLIC Threads::Threads)

if(WIN32)
  target_compile_definitions(rtaudio PUBLIC __WINDOWS_WASAPI__)
  target_link_libraries(rtaudio PUBLIC ole32 winmm ksuser mfplat mfuuid wmcodecdspuuid uuid)
  if(MINGW)
    # Compiled statically so the module needs no runtime DLL beside it.
    target_link_options(rtaudio INTERFACE -static-libgcc -static-libstdc++ -static)
    # RtAudio 6.0.1 turns wide strings (endpoint names) into UTF-8 only under
    # MSVC, elsewhere through wctomb, whose "C" locale gives Latin-1 bytes and
    # drops the rest. Take the MSVC path.
    quorvex_patch_rtaudio("#if defined(_MSC_VER)\n  const int wchars = (int)wcslen(text);"
      "#if defined(_WIN32)\n  const int wchars = (int)wcslen(text);"
      "the wide-string conversion to patch for MinGW")
    # OFF: shared-mode streams through IAudioClient::Initialize only (see the header).
    option(QUORVEX_WASAPI_AUDIOCLIENT3 "Let RtAudio use IAudioClient3 where an endpoint offers it" ON)
    if(NOT QUORVEX_WASAPI_AUDIOCLIENT3)
      target_compile_options(rtaudio PRIVATE -include ${CMAKE_SOURCE_DIR}/cmake/wasapi-no-audioclient3.h)
    endif()
  endif()
elseif(APPLE)
  target_compile_definitions(rtaudio PUBLIC __MACOSX_CORE__)
  find_library(COREAUDIO_LIB CoreAudio REQUIRED)
  find_library(COREFOUNDATION_LIB CoreFoundation REQUIRED)
  target_link_libraries(rtaudio PUBLIC ${COREAUDIO_LIB} ${COREFOUNDATION_LIB})
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
  pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse-simple libpulse)
  # OFF for binaries that ship: they must not need libjack where JACK is absent.
  option(QUORVEX_JACK "Build RtAudio's JACK backend when JACK's headers are installed" ON)
  if(QUORVEX_JACK)
    pkg_check_modules(JACK IMPORTED_TARGET jack)
  endif()
  # RtAudio's ALSA duplex stream reads a buffer, then writes one, and starts
  # the output at the first write: the output is never more than one buffer
  # ahead, and a sink that some other program runs at a short latency drains
  # it on every other buffer. A stream opened with numberOfBuffers > 1 starts
  # its output once all buffers but one are full, and keeps that lead.
  quorvex_patch_rtaudio("  snd_pcm_sw_params_set_start_threshold( phandle, sw_params, *bufferSize );\n"
    "  snd_pcm_uframes_t startFrames = *bufferSize;\n  if ( mode == OUTPUT && options && options->numberOfBuffers > 1 )\n    startFrames = *bufferSize * ( periods - 1 );\n  snd_pcm_sw_params_set_start_threshold( phandle, sw_params, startFrames );\n"
    "the ALSA start threshold")
  target_compile_definitions(rtaudio PUBLIC __LINUX_ALSA__ __LINUX_PULSE__)
  target_link_libraries(rtaudio PUBLIC PkgConfig::ALSA PkgConfig::PULSE)
  if(JACK_FOUND)
    target_compile_definitions(rtaudio PUBLIC __UNIX_JACK__)
    target_link_libraries(rtaudio PUBLIC PkgConfig::JACK)
  endif()
endif()

# Written only when it changed, so an unchanged copy does not rebuild.
file(WRITE ${CMAKE_BINARY_DIR}/rtaudio-patched/RtAudio.cpp.new "${QUORVEX_RTAUDIO_SOURCE}")
configure_file(${CMAKE_BINARY_DIR}/rtaudio-patched/RtAudio.cpp.new
  ${CMAKE_BINARY_DIR}/rtaudio-patched/RtAudio.cpp COPYONLY)
