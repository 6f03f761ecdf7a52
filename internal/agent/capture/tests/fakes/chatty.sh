#!/bin/sh
# A flood of messages (one longer than any line buffer, carriage returns
# before the line feeds), then a short stream of two pictures and a clean exit.
i=0
while [ $i -lt 3000 ]; do
  printf 'frame=%d\r\n' $i >&2
  i=$((i + 1))
done
head -c 70000 /dev/zero | tr '\0' 'x' >&2
printf '\nfin\n' >&2
printf '\000\000\000\001\011\360\000\000\000\001\147\102\000\000\000\001\145\210\000\000\001\011\360\000\000\001\101\232'
exit 0
