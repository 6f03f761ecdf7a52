#!/usr/bin/env bash
# Stands in for ffmpeg.exe when the benchmark runs the agent's ffmpeg video
# source on Linux: the agent's command line reads the screen with gdigrab,
# which Linux has not, so its input part (up to "-i desktop") is replaced by
# stamp-frames' pictures of the same size and rate, and the rest (the filter
# and the libx264 encoder, exactly as the agent asks) goes to Debian's
# ffmpeg.
#
#   BENCH_STAMP_FRAMES  the stamp-frames program
#   BENCH_STAMP_SIZE    WxH of the whole desktop (used without -video_size)
set -euo pipefail
rate=30 size=${BENCH_STAMP_SIZE:?} out=() input=1
while [ $# -gt 0 ]; do
  if [ "$input" = 1 ]; then
    case "$1" in
      -framerate) rate=$2; shift ;;
      -video_size) size=$2; shift ;;
      -i) input=0; shift ;;  # "desktop"
    esac
  else
    out+=("$1")
  fi
  shift
done
w=${size%x*} h=${size#*x}
exec ffmpeg -hide_banner -loglevel warning -f rawvideo -pix_fmt bgra -video_size "$size" \
  -framerate "$rate" -i <("${BENCH_STAMP_FRAMES:?}" "$w" "$h" "$rate") "${out[@]}"
