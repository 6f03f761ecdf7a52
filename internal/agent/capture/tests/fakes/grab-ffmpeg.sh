#!/bin/sh
# Stands in for ffmpeg on Windows: the real ffmpeg runs with every argument
# it was given, except that the GDI grabber's input becomes a test pattern of
# the requested rate and size. Named "*-short.sh", the pattern lasts one second.
rate=30
size=320x240
duration=
case "$0" in *-short.sh) duration=":duration=1" ;; esac
grab=
n=$#
while [ "$n" -gt 0 ]; do
  a=$1
  shift
  n=$((n - 1))
  if [ "$a" = "-f" ] && [ "$1" = "gdigrab" ]; then grab=1; fi
  if [ -n "$grab" ]; then
    case "$a" in
      -framerate) rate=$1 ;;
      -video_size) size=$1 ;;
      -i)
        shift
        n=$((n - 1))
        grab=
        set -- "$@" -f lavfi -i "testsrc=size=$size:rate=$rate$duration"
        ;;
    esac
    continue
  fi
  set -- "$@" "$a"
done
exec /usr/bin/ffmpeg -nostdin "$@"
