#!/usr/bin/env bash
# Runs the real program from scratch folders and checks what start-up does on the console and disk.
set -u
bin=$1
fail=0
check() { if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; fail=1; fi; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# A data folder that cannot be created stops start-up before any window: with no display at
# all, reaching the window would abort inside the toolkit instead of exiting with our message.
touch "$work/not-a-folder"
env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb APPDATA="$work/not-a-folder" \
    "$bin" >out.txt 2>err.txt
rc=$?
check "exit status is 1 when the data folder cannot be made (got $rc)" '[ $rc -eq 1 ]'
check "the failure names the folder" 'grep -q "not-a-folder/ZOLT" err.txt'
check "the settings file path is printed first" \
    'head -1 out.txt | grep -qx "Loading .env from: $work/.env"'

# --version prints the version and ends before anything else (no settings, no window, no data
# folder), whatever follows it.
for args in "--version" "--version --foo"; do
    env -u DISPLAY -u WAYLAND_DISPLAY APPDATA="$work/v" "$bin" $args >vout.txt 2>verr.txt
    rc=$?
    check "'zolt $args' exits 0 (got $rc)" '[ $rc -eq 0 ]'
    check "'zolt $args' prints the version alone" \
        '[ "$(cat vout.txt)" = "ZOLT IP Whitelist ${ZOLT_EXPECT_VERSION}" ] && [ ! -s verr.txt ]'
    check "'zolt $args' makes no data folder" '[ ! -e "$work/v" ]'
done
# Another argument changes nothing: start-up goes on as without it (here: the same refusal).
env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb APPDATA="$work/not-a-folder" \
    "$bin" --foo >out.txt 2>err.txt
rc=$?
check "'zolt --foo' starts as usual (got $rc)" '[ $rc -eq 1 ] && head -1 out.txt | grep -q "^Loading .env from: "'

# Without APPDATA the folder is ZOLT under the working directory; a second start leaves it alone.
if [ -n "${ZOLT_EXPECT_HOOKS:-}" ]; then
    for i in 1 2; do
        env -u APPDATA QT_QPA_PLATFORM=offscreen ZOLT_EXEC_T0_NS=$(date +%s%N) ZOLT_QUIT_AFTER_SHOWN=1 \
            AWS_ENDPOINT_URL=http://127.0.0.1:9 "$bin" >out$i.txt 2>err$i.txt
        rc=$?
        check "start $i exits 0 after the window closes (got $rc)" '[ $rc -eq 0 ]'
        [ $i -eq 1 ] && printf '[\n    "a||b"\n]' >ZOLT/instances.json
    done
    check "data folder made under the working directory" '[ -d ZOLT ]'
    check "a second start leaves instances.json untouched" \
        '[ "$(cat ZOLT/instances.json)" = "$(printf "[\n    \"a||b\"\n]")" ]'
    check "the window was shown" 'grep -q "window shown after" out2.txt'
fi
exit $fail
