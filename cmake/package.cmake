# The Debian package of the installed tree (cpack -G DEB in the build folder,
# or the `package` target): everything under /usr/lib/quorvel, installed with
# `apt install ./quorvel_<version>_<arch>.deb`.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VENDOR Quorvel)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Meeting recorder: both sides recorded and transcribed live, minutes and exports")
set(CPACK_PACKAGE_DESCRIPTION "Quorvel records both sides of an online meeting, the microphone and what
this computer plays, and transcribes them live in Chinese and English, on
this computer. It writes summaries and minutes with your own API key, an
agent on this computer or the agent you chat with, names speakers
afterwards, and exports a meeting as PDF, DOCX, WebVTT or Markdown. Every
meeting is a folder of plain files in a library you choose; one command,
quorvel, is driven by people, agents and schedules.")
# The Debian revision of the package: the changelog's and the file name's.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Quorvel <packages@${QUORVEL_SITE_HOST}>")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${QUORVEL_SITE_HOST}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# The program without its debugging information (crash records keep stack
# offsets, which need none; the panic line's names come from the symbol
# table, which is kept).
set(CPACK_STRIP_FILES ON)
# xz: Debian 12's dpkg and apt read zstd too, but lintian does not.
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Compressed on four threads: the whole machine is never the package's.
set(CPACK_THREADS 4)
# The Debian 12 packages of every library the program loads, linked or opened
# on first use by SONAME (the speech engines ship in the tree), of Node.js,
# which runs the PDF's typesetting engine, and of the PDF's default fonts.
# The program's tests check the list against what the installed files name.
set(QUORVEL_DEB_DEPENDS
  # linked
  "libc6 (>= 2.36)" "libstdc++6 (>= 12)" libgcc-s1
  # opened on first use: Unicode text, JSON and time zones, speaker features, decoding, hashing, echo cancelling, capture, HTTP,
  # model archives, Word documents, the PDF's fonts, the secret store (with the GLib libraries under it)
  libicu72 libsimdjson14 libdate-tz3 libkissfft-float131 libavformat59 libavcodec59 libswresample4 libavutil57 libssl3 libwebrtc-audio-processing1 libpulse0
  libcurl4 libarchive13 libzip4 libfontconfig1 libsecret-1-0 libglib2.0-0
  # the PDF export, and the colour emoji a title or a sentence may hold
  nodejs fonts-noto-cjk fonts-noto-color-emoji)
list(JOIN QUORVEL_DEB_DEPENDS ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
# Capture needs a running sound server; probing a file asks ffprobe.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse, ffmpeg")
# What Debian asks of every package beside its files: the licences of what it
# ships, its changelog (compressed at best, without a name or time), and the
# lintian tags it carries on purpose with their reasons.
set(QUORVEL_DEBIAN ${PROJECT_BINARY_DIR}/debian)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in ${QUORVEL_DEBIAN}/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${QUORVEL_DEBIAN}/changelog @ONLY)
add_custom_command(OUTPUT ${QUORVEL_DEBIAN}/changelog.Debian.gz
                   COMMAND gzip -9 -n -c ${QUORVEL_DEBIAN}/changelog > ${QUORVEL_DEBIAN}/changelog.Debian.gz
                   DEPENDS ${QUORVEL_DEBIAN}/changelog
                   COMMENT "Compressing the Debian changelog")
add_custom_target(quorvel_debian_changelog ALL DEPENDS ${QUORVEL_DEBIAN}/changelog.Debian.gz)
install(FILES ${QUORVEL_DEBIAN}/copyright ${QUORVEL_DEBIAN}/changelog.Debian.gz DESTINATION share/doc/quorvel)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides DESTINATION share/lintian/overrides RENAME quorvel)
# Everything the install lays out, for building the package alone; the
# install tests lay it out too.
add_custom_target(quorvel_installed)
add_dependencies(quorvel_installed quorvel quorvel_manpage quorvel_debian_changelog)
if(TARGET quorvel_install_test)
  add_dependencies(quorvel_install_test quorvel_installed)
endif()
include(CPack)
