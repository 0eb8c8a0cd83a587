# The Debian package of the installed tree (cpack -G DEB in the build folder,
# or the `package` target): everything under /usr/lib/quorvel, installed with
# `apt install ./quorvel_<version>_<arch>.deb`.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VENDOR Quorvel)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Meeting recorder: both sides recorded and transcribed live, minutes and exports")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Quorvel <packages@${QUORVEL_SITE_HOST}>")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${QUORVEL_SITE_HOST}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# The program without its debugging information (crash records keep stack
# offsets, which need none; the panic line's names come from the symbol
# table, which is kept).
set(CPACK_STRIP_FILES ON)
# zstd, which Debian 12's dpkg and apt read: a third of gzip's time, and smaller.
set(CPACK_DEBIAN_COMPRESSION_TYPE zstd)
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
  # the PDF export
  nodejs fonts-noto-cjk)
list(JOIN QUORVEL_DEB_DEPENDS ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
# Capture needs a running sound server; probing a file asks ffprobe.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse, ffmpeg")
include(CPack)
