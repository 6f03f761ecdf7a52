# shellcheck shell=bash
# Sourced by the Windows scripts: a private Wine prefix and home under
# $wine_dir (no Mono or Gecko), a virtual X display of $screen (default
# 1920x1080x24) and one wine server for the whole run. wine_cleanup stops
# them; the caller arranges for it to run at exit. One run at a time per
# $wine_dir: a second one stops and names the first.
: "${wine_dir:?}"
export WINEPREFIX="$wine_dir/prefix"
export HOME="$wine_dir/home"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$HOME"

# The run that owns this prefix, while it lasts: its process id and start
# time (a process id alone may have been reused).
wine_owner="$wine_dir/run.pid"
wine_started() { sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f20; }
if read -r owner owner_start 2>/dev/null <"$wine_owner" && [ "$owner" != $$ ] &&
   [ -n "$owner_start" ] && [ "$(wine_started "$owner")" = "$owner_start" ]; then
  echo "wine: otra ejecución (pid $owner: $(tr '\0' ' ' 2>/dev/null <"/proc/$owner/cmdline"))" \
    "usa $WINEPREFIX; espera a que termine o detenla" >&2
  exit 1
fi
echo "$$ $(wine_started $$)" >"$wine_owner"
# A wine server still up for this prefix belongs to an earlier run that was
# interrupted before it could stop it; the programs it still serves are that
# run's too. Without this, starting ours fails (wineserver -p ends with
# status 2 and says nothing).
if wineserver -k 2>/dev/null; then
  echo "wine: había un servidor de Wine de una ejecución anterior en $WINEPREFIX; detenido" >&2
  wineserver -w
fi

# A free display number for Xvfb; -noreset keeps it up between clients, -br
# makes the bare desktop black (not X's grey weave), so that what the checks
# put on the screen stands out in the picture.
display=90
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do
  display=$((display + 1))
done
Xvfb ":$display" -screen 0 "${screen:-1920x1080x24}" -br -noreset -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
export DISPLAY=":$display"

wine_cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  rm -f "$wine_owner"
}

for _ in $(seq 1 100); do
  [ -e "/tmp/.X11-unix/X$display" ] && break
  sleep 0.1
done

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot --init >/dev/null 2>&1 || true
  wineserver -w
  [ -f "$WINEPREFIX/system.reg" ] || { echo "wine: no Wine prefix" >&2; exit 1; }
fi
# One wine server for the whole run instead of one per program.
wineserver -p
# Without a window manager, unmanaged windows close at once instead of
# waiting two seconds for the manager.
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1

# Registers a DLL of ours as the H.264 encoder transform
# (CLSID_CMSH264EncoderMFT), which Wine does not have.
wine_register_encoder() {
  local key='HKCR\CLSID\{6CA50344-051A-4DED-9779-A43305165E35}\InprocServer32'
  wine reg add "$key" /ve /t REG_SZ /d "$(winepath -w "$1")" /f >/dev/null 2>&1
  wine reg add "$key" /v ThreadingModel /t REG_SZ /d Both /f >/dev/null 2>&1
}
