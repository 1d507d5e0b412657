#!/bin/bash
# Instructions per call of one convolution shape, Nexa's mode 2 or oneDNN,
# both at AVX2 (valgrind has no AVX-512): callgrind over runs of 200 and
# 1200 calls, the difference over 1000.
#
#   tools/nexa_conv_count/count.sh BINARY nexa|onednn SHAPE
#
# BINARY is nexa_conv_count.cc hand-linked against the optimised tree, as
# the conv benchmark is (B=build/ci-rel/src):
#   g++ -std=c++20 -O2 -DNDEBUG -ffp-contract=off -Isrc -I. \
#     tools/nexa_conv_count/nexa_conv_count.cc -Wl,--gc-sections \
#     $B/nexa/libtavo_nexa.a $B/platform/libtavo_platform.a \
#     $B/base/libtavo_base.a -ldnnl -lgomp -lpthread -lcrypto -lyuv -lEGL \
#     -lGLESv2 -lpng -lx264 -lavcodec -lavutil -lz -o nexa_conv_count
set -e
bin=$1 who=$2 shape=$3
out=$(mktemp -d)
for n in 200 1200; do
  NEXA_SIMD=avx2 ONEDNN_MAX_CPU_ISA=AVX2 valgrind --tool=callgrind \
    --callgrind-out-file="$out/cg.$n" "$bin" "$who" "$shape" "$n" \
    2>"$out/log.$n" >/dev/null
  grep -o 'refs: *[0-9,]*' "$out/log.$n" | tr -d ', ' | cut -d: -f2 >"$out/ir.$n"
done
echo "$who shape $shape: $((($(cat "$out/ir.1200") - $(cat "$out/ir.200")) / 1000)) instructions per call"
rm -rf "$out"
