#!/bin/sh
# Never writes, never exits; a child of its own holds the pipes too.
sleep 60 &
exec sleep 60
