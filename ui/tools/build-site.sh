#!/usr/bin/env bash
# Builds the pages and stores them in a C++ source for the program:
#   build-site.sh <site output folder> <generated .cpp> [<folder of files made elsewhere>]
# KV_SITE_FUNCTION, when set, names the C++ function that answers the stored site.
# Installs the npm packages first when package-lock.json changed. Several build folders share ui/, so
# the install and the build run under one lock.
set -euo pipefail
ui=$(cd "$(dirname "$0")/.." && pwd)
site_dir=$1
out_cpp=$2
extra_dir=${3:-}
exec 9>"$ui/.npm.lock"
flock 9
"$ui/tools/ensure-modules.sh" --locked
cd "$ui"
npx --no-install vite build --logLevel warn --outDir "$site_dir" --emptyOutDir
if [[ -n "$extra_dir" ]]; then
  cp -R "$extra_dir/." "$site_dir/"
fi
node tools/embed-site.mjs "$site_dir" "$out_cpp" ${KV_SITE_FUNCTION:+"$KV_SITE_FUNCTION"}
