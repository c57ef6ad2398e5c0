#!/bin/sh
# Photographs the restore tool's stages (start, the list, the pass phrase,
# the busy window, a completed and a failed restore) in English and German,
# under the test display with its window manager.
#   restore-tool/tests/screenshots.sh build/restore-tool/tests/test_restore_tool [folder]
# The pictures go to folder/en and folder/de (default ./restore-tool-screenshots).
set -eu
program=${1:?usage: screenshots.sh TEST_PROGRAM [FOLDER]}
folder=${2:-$PWD/restore-tool-screenshots}
here=$(cd "$(dirname "$0")" && pwd)
for language in en de; do
  rm -rf "$folder/$language"
  mkdir -p "$folder/$language"
  RESTORE_TOOL_SCREENSHOTS="$folder/$language" LANGUAGE="$language" \
    "$here/with-display.sh" "$program" --gtest_also_run_disabled_tests \
    --gtest_filter=UserSessionTest.DISABLED_PhotographsEachStage
done
ls "$folder"/en "$folder"/de
