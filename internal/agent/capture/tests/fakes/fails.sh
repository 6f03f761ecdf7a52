#!/bin/sh
echo "desktop: no se puede capturar" >&2
exit 3
