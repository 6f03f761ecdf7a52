#!/bin/sh
# Output that is not an H.264 byte stream, then no end.
printf 'not h264 at all'
exec sleep 60
