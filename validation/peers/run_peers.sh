#!/usr/bin/env bash
# The peer comparison from nothing: sets up .venv-peers with PTSNet (setup_peers.sh), checks that the
# networks in validation/networks/ are PTSNet's example files, runs PTSNet on the scenarios of
# scenarios.json (writing ptsnet_<case>.csv and ptsnet_runs.json beside this script), then runs
# tavro_moc on the same scenarios and prints the comparison, as the validation report shows it.
# Arguments: the PTSNet cases to run again (default: all of scenarios.json), and --duration S.
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/env.sh"
source "$ROOT/validation/peers/setup_peers.sh"

examples="$("$PEERS_PY" -c 'import os, ptsnet; print(os.path.join(os.path.dirname(ptsnet.__file__), "examples"))')"
for name in TNET3 BWSN_F LOOP PIPE_IN_SERIES; do
    cmp "$examples/$name.inp" "$ROOT/validation/networks/$name.inp" \
        || { echo "validation/networks/$name.inp differs from PTSNet's $examples/$name.inp" >&2; exit 1; }
done

"$PEERS_PY" "$ROOT/validation/peers/ptsnet_runs.py" "$@"
"$VENV_PY" -m validation.peers
