#!/usr/bin/env bash
# Installs every build and test dependency the code needs so far.
# Idempotent and quiet when everything is already present.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl python3
  libyuv-dev libx264-dev x264 ffmpeg
  rapidjson-dev
  libx265-dev
  libwebrtc-audio-processing-dev libsoxr-dev libspeexdsp-dev espeak-ng sox
  libsamplerate0-dev libsoundtouch-dev libkissfft-dev
  nginx libnginx-mod-rtmp libavcodec-dev
  libavutil-dev libopus-dev
  libegl-dev libgles-dev libegl-mesa0 libgl1-mesa-dri libpng-dev
  libcurl4-openssl-dev python3-websockets
  libopenh264-dev python3-numpy python3-scipy
  libflatbuffers-dev flatbuffers-compiler libplist-dev
  iproute2 binutils lld
  tshark gstreamer1.0-tools gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad gstreamer1.0-libav
  libgstreamer-plugins-base1.0-dev libavformat-dev libswresample-dev
  libminizip-dev minizip liblzma-dev unzip liblz4-dev python3-lz4
  libopencv-core-dev libopencv-imgproc-dev libopencv-video-dev libopencv-dnn-dev python3-torch python3-torchvision libdnnl-dev
  libopenblas64-serial-dev libeigen3-dev python3-opencv
  libjpeg62-turbo-dev libglm-dev
  libgf-complete1 libjerasure2
  chrony
  ccache
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# tshark's package asks whether to install dumpcap setuid; answer no before
# it is asked (the tests read files, they never capture).
if printf '%s\n' "${missing[@]}" | grep -qx tshark; then
  echo "wireshark-common wireshark-common/install-setuid boolean false" |
    $SUDO debconf-set-selections
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
