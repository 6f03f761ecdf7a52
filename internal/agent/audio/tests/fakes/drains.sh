#!/bin/sh
# Takes all its input, writes nothing, and exits cleanly at its end.
cat >/dev/null
exit 0
