#!/usr/bin/env python3
"""How long four-player matchmaking waits when the players of one fee are
split over instances by a hash of their user id, against one instance.

Simulates the server's match rule (Module/Match.cpp, Module/Countdown.cpp)
for one fee and size 4:
  - a player who asks for a match joins the open group of its instance, or
    opens one; a group's match countdown runs 31 s from its opening;
  - a group that fills up (4) starts 2 s after its fourth player came;
  - at the end of the countdown a group of 2 or 3 starts 1 s later with those
    players; a player still alone gets its fee back and no game.
Arrivals are a Poisson stream of the given rate (players a second for this
fee); with N instances each player goes to one of them at random, as a hash
of its user id does. Prints a Markdown table.

    python3 scripts/match-split.py [--players 200000] [--seed 1]
"""
import argparse
import random

COUNTDOWN_S = 31.0  # the match countdown's last tick
FULL_START_S = 2.0  # from the fourth player to the start
EXPIRY_START_S = 1.0  # from the end of the countdown to a start of 2 or 3
SIZE = 4


def simulate(rate, instances, players, rng):
    """Returns (waits of players who got a game, players in full games,
    players in games of 2 or 3, players sent back alone)."""
    # Per instance: the open group as (opened at, [arrival times]), or None.
    groups = [None] * instances
    waits, full, partial, alone = [], 0, 0, 0

    def expire(i, now):
        # Closes instance i's group if its countdown ended before `now`.
        nonlocal partial, alone
        g = groups[i]
        if g is None or now < g[0] + COUNTDOWN_S:
            return
        opened, members = g
        groups[i] = None
        if len(members) == 1:
            alone += 1
            return
        start = opened + COUNTDOWN_S + EXPIRY_START_S
        waits.extend(start - t for t in members)
        partial += len(members)

    t = 0.0
    for _ in range(players):
        t += rng.expovariate(rate)
        i = rng.randrange(instances)
        expire(i, t)
        if groups[i] is None:
            groups[i] = (t, [t])
            continue
        members = groups[i][1]
        members.append(t)
        if len(members) == SIZE:
            waits.extend(t + FULL_START_S - a for a in members)
            full += SIZE
            groups[i] = None
    for i in range(instances):
        expire(i, float("inf"))
    return waits, full, partial, alone


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    return sorted_values[min(len(sorted_values) - 1, int(p * len(sorted_values)))]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--players", type=int, default=200000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--rates", default="0.02,0.05,0.1,0.2,0.5,1,2")
    args = ap.parse_args()
    print("| players/s (this fee) | instances | mean wait | p90 wait | in a game of 4 | of 2-3 | sent back alone |")
    print("|---|---|---|---|---|---|---|")
    for rate in (float(r) for r in args.rates.split(",")):
        for instances in (1, 2):
            rng = random.Random(args.seed)
            waits, full, partial, alone = simulate(rate, instances, args.players, rng)
            waits.sort()
            n = full + partial + alone
            mean = sum(waits) / len(waits) if waits else float("nan")
            print(f"| {rate:g} | {instances} | {mean:.1f} s | {percentile(waits, 0.9):.1f} s "
                  f"| {100 * full / n:.0f}% | {100 * partial / n:.0f}% | {100 * alone / n:.1f}% |")


if __name__ == "__main__":
    main()
