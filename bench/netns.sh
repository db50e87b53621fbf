# Sourced by benchmarks that need peers on a private address: makes network
# namespace $1 with loopback up and a veth pair ($2 with address $3/24, and
# its peer), and removes it when the calling script exits. Needs root.
zm_private_netns() {
  local ns="$1" dev="$2" addr="$3"
  trap "ip netns del '$ns' 2>/dev/null || true" EXIT
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip -n "$ns" link add "$dev" type veth peer name "${dev%0}1"
  ip -n "$ns" addr add "$addr/24" dev "$dev"
  ip -n "$ns" link set "$dev" up
  ip -n "$ns" link set "${dev%0}1" up
}
