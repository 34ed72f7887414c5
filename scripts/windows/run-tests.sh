#!/usr/bin/env bash
# Runs the Windows test binaries of a cross-build under Wine, then starts the real agent there and
# exits it through its tray window. Headless: a private Xvfb gives the tray a desktop. Where the
# system allows it the whole run sits in a network namespace of its own, so the agent's fixed port
# meets nothing else on the machine. Everything it starts (Xvfb, the Wine servers and their
# programs) is ended when it ends, also on an interrupt.
# Usage: run-tests.sh BUILD_FOLDER
set -euo pipefail
build=$(cd "${1:?usage: run-tests.sh BUILD_FOLDER}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=wine-session.sh
source "$here/wine-session.sh"
wineIsolated "$0" "$@"

slots=${SIGHTRA_WINE_SLOTS:-2}
export SIGHTRA_WINE_SLOTS=$slots
wine_root="$build/wine"
log() { echo "[windows-tests] $*"; }
wineDisplay

# One prefix per test running at once (see wine-run.sh) and one for the agent, each made once and
# served by one Wine server for the whole run, so that each test process starts in a fraction of a
# second.
mkdir -p "$wine_root"
start=$SECONDS
winePrefix "$wine_root/agent"
for slot in $(seq 1 "$slots"); do winePrefix "$wine_root/test-$slot"; done
# The first program a fresh prefix runs finishes its set-up: let that be a listing, not a test.
for slot in $(seq 1 "$slots"); do
  WINEPREFIX="$wine_root/test-$slot" timeout 120 "$wine" "$build/tests/unit_tests.exe" --gtest_list_tests \
    >"$wine_session_work/warm-up.log" 2>&1 ||
    { log "a first program in the prefix test-$slot failed:"; cat "$wine_session_work/warm-up.log"; }
done
log "Wine prefixes ready: $((SECONDS - start)) s"

# Tests that cannot run under Wine, and why (ctest names; each entry is a regular expression). The
# Linux build runs every one of them.
excluded=(
  # They start s3rver, a Node.js program of the Linux side, as their storage peer: a Windows process
  # cannot start it (Wine runs a Linux program without a process handle, so it could not be waited
  # for or stopped). The storage client's signing, retries, limits and failures are covered by the
  # S3Client and S3ClientProvider tests that run against in-process peers.
  'S3ClientProviderTest\.(UploadsThenDownloadsByteForByteUnderAwkwardKeys|TwentyMegabyteFileRoundTrip)'
  'S3ClientProviderTest\.(MissingKeyGivesEmptyBytesAndTheStorageError|RejectedCredentialsFailEveryAttemptAndKeepTheFile)'
  'MonitoringLoopTest\.(OnePassReportsAttributesOneRecognitionWithItsPictureAndOneTask|RefusedRecognitionIsRetriedWithItsStoredImageUrlBeforeAnyTask)'
  'MonitoringLoopTest\.AnUploadedPictureUrlTheQueueCouldNotStoreIsNeitherLostNorUploadedAgain'
  '(HardwareTaskTest|TaskHandlerTest|BackupTaskTest|RemoteTasksRoad)\..*'
  # Their reference is a Linux tool (the openssl command, Python's botocore) that a Windows process
  # cannot run; the same code meets the reference in the Linux build.
  'ConfigCipher\.MatchesAnIndependentImplementation'
  'S3SignerTest\.MatchesBotocoreOnFixedInputs'
  # Wine 8 has no symbolic links (CreateSymbolicLink succeeds without making one), so there is no
  # link to refuse.
  'PlatformFilesTest\.ALinkInThePlaceIsRefusedAndItsTargetLeftAlone'
  'RecognitionRecorder\.LinkInThePlaceOfThePictureIsNotWrittenThrough'
  'S3ClientProviderTest\.LinkInThePlaceOfTheFileIsNeverUploaded'
  # Wine keeps no access lists: it maps one loosely onto Unix mode bits and reports it back without
  # its protection. The POSIX tests read mode bits, which the Windows C runtime makes up (0666).
  'PlatformFilesTest\.FoldersAndFilesAreTheUsersAlone'
  'ConfigKeyTest\.(CreatesAPrivateRandomKeyOnceAndReadsItLater|AMissingKeyFileIsReplacedOnlyWhenNothingWasEncryptedWithIt)'
  'ServerConfigTest\.FirstStartMigratesAndASecondStartKeepsTheChanges'
  'RequestLimits\.UploadsPassThroughAPrivateFileThatIsRemovedOnEveryPath'
  # Windows keeps a process's peak working set for its whole life: the peak cannot be started anew
  # around one request.
  'RequestLimits\.AnUnroutedBodyIsDiscardedWithoutBeingKept'
  # Under Wine a socket shut down by another thread does not wake a receive blocked on it, so a stop
  # cannot end a call in progress there (real Windows not tried): the call runs to its time-out.
  'RestClientTest\.AnAbortEndsTheCallInProgressAndRefusesTheNext'
  'MonitoringLoopTest\.AStopEndsTheCallOfAServiceThatNeverAnswers'
)
exclude="^($(IFS='|'; echo "${excluded[*]}"))\$"

status=0
start=$SECONDS
(cd "$build" && ctest --output-on-failure -j"$slots" --timeout 300 -E "$exclude") || status=1
log "test binaries under Wine: $((SECONDS - start)) s"

# The real agent: starts and serves; Restart from its tray starts a new process of it and ends this one
# with 0; Exit from the new one's tray stops it in order.
answers() {
  curl -s --max-time 5 -X POST -d '{}' http://127.0.0.1:5555/api/agent/get_config 2>/dev/null | grep -q '"code":0'
}
# Waits up to a minute for a condition given as a command.
waitFor() {
  for _ in $(seq 1 600); do "$@" && return 0; sleep 0.1; done
  return 1
}
# Every entry added rebuilds the menu with fresh command numbers: after the six entries of the
# agent's menu, Restart and Exit of the last menu are the 19th and 21st items a process built.
chooseInTray() {
  timeout 120 "$wine" "$build/tests/sightra-tray-command.exe" "Quorbal Sightra Agent" "$1"
}
agentRun() {
  export WINEPREFIX="$wine_root/agent"
  local data="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/QUORBAL/SightraAgent"
  rm -rf "$data"
  "$wine" "$build/service/shell/sightra-agent.exe" >/dev/null 2>&1 &
  local agent=$! code=0
  waitFor answers || { log "the agent did not answer on port 5555"; return 1; }

  chooseInTray 19
  waitFor eval '! kill -0 $agent 2>/dev/null' || { log "the agent did not end on Restart"; return 1; }
  wait "$agent" || code=$?
  [ "$code" = 0 ] || { log "the agent ended with $code on Restart"; return 1; }
  waitFor answers || { log "no new agent answered after Restart"; return 1; }
  local log_file=("$data"/logs/sightra_*.log)
  [ "$(grep -cF "Sightra Agent's server started success" "${log_file[@]}")" = 2 ] ||
    { log "the log does not show two starts"; return 1; }

  chooseInTray 21
  waitFor grep -qF "Shutdown complete" "${log_file[@]}" || { log "the new agent did not end on Exit"; return 1; }
  waitFor eval '! answers' || { log "the port still answers after Exit"; return 1; }
  local lines
  lines=$(cat "${log_file[@]}")
  for expected in "os: Windows" "Exiting, stopping agent..." "Server stopped;"; do
    grep -qF "$expected" <<<"$lines" || { log "the log lacks \"$expected\""; return 1; }
  done
  # Restart writes no shutdown lines; Exit writes them in order, the server stopped twice in between.
  [ "$(grep -cF "Shutdown complete" <<<"$lines")" = 1 ] || { log "more than one shutdown"; return 1; }
  awk '/Exiting, stopping agent\.\.\./ { e = NR } /Server stopped;/ && e { s++ }
       /Shutdown complete/ { ok = e && s == 2 } END { exit !ok }' <<<"$lines" ||
    { log "the shutdown lines are out of order"; return 1; }
  log "agent under Wine: started, answered, restarted from its tray, exited in order through its tray"
}
agentRun || status=1
exit $status
