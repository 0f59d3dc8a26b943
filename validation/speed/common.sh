# What the scripts that time quorvanta-mcmc against BEAST 2 share; sourced by compare_beast.sh,
# calibrations_beast.sh and partitions_beast.sh once they have set here (their folder), build
# (the build directory), wall (seconds per run), samples, samples_ours and tree_samples (the
# logs' sizes), and core and seed for time_beast.

# prepare_tools DIR: BEAST 2 and BEAGLE installed where missing, and DIR/ess (Tracer's ESS of
# named log columns, after dropping 10 %) built against the build's libraries
prepare_tools() {
  command -v beast2-mcmc >/dev/null 2>&1 || {
    apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      beast2-mcmc libhmsbeagle-java
  }
  g++ -std=c++17 -O2 -I "$here/../../tools" -I "$here/../../src" "$here/ess.cpp" \
    "$build/libquorvanta_summary.a" "$build/libquorvanta_core.a" -pthread -o "$1/ess"
}
# BEAST with BEAGLE on the CPU, SSE, double precision, one thread
beagle=(-beagle -beagle_CPU -beagle_SSE -beagle_double -threads 1 -instances 1)

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# time_beast PREFIX: BEAST on PREFIX.xml in this folder, pinned to $core with the seed $seed,
# its output in PREFIX.out (its last lines shown where it fails); prints the wall seconds
time_beast() {
  local t0 t1
  t0=$(now)
  taskset -c "$core" beast2-mcmc "${beagle[@]}" -overwrite -seed "$seed" "$1.xml" > "$1.out" 2>&1 ||
    { tail -20 "$1.out" >&2; exit 1; }
  t1=$(now)
  seconds "$t0" "$t1"
}

# chain_length N T1 T2: the states that fill the wall time, from pilots of N and 2N states that
# took T1 and T2 seconds (T2 - T1 per N states; start-up 2 T1 - T2), in whole thousands
chain_length() {
  awk -v n="$1" -v a="$2" -v b="$3" -v w="$wall" \
    'BEGIN { t = b - a; if (t < a / 10) t = b / 2; printf "%d", int(n / t * (w - a + t) / 1000) * 1000 }'
}
# too_short T1 T2: whether the N extra states of the second pilot took less than a twentieth of
# the wall time (then a difference of two start-ups says little about the chain's speed)
too_short() { awk -v a="$1" -v b="$2" -v w="$wall" 'BEGIN { exit !(b - a < w / 20) }'; }

# log_intervals LENGTH_BEAST LENGTH_OURS: every_beast, every_ours (about `samples` samples of
# BEAST's parameters and `samples_ours` of ours: an ESS cannot exceed the number of samples it
# is computed from, so a coarser log would cap the faster program's figure) and trees_beast,
# trees_ours (about `tree_samples` trees, never more often than the parameters)
log_intervals() {
  every_beast=$(( $1 / samples > 0 ? $1 / samples : 1 ))
  every_ours=$(( $2 / samples_ours > 0 ? $2 / samples_ours : 1 ))
  trees_beast=$(( $1 / tree_samples > every_beast ? $1 / tree_samples : every_beast ))
  trees_ours=$(( $2 / tree_samples > every_ours ? $2 / tree_samples : every_ours ))
}
