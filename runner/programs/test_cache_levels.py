"""The cache levels a latency curve shows, on crafted curves, and Cascane's rows read
at the curve's level where the reported size disagrees."""
import math
import programs
import random
import unittest

from programs import cache_levels, cascane
from fixtures.cascane_output import GIB, KIB, MIB, csv, sweep
from fixtures.made_up import result_of
from fixtures.rows import FilledRows
from results import saved_checks
from running import processes

# A host's levels: the largest size of each, and its latency in ns.
HOST = ((32 * KIB, 1.2), (1 * MIB, 4.0), (32 * MIB, 15.0), (None, 110.0))


def staircase(levels=HOST, noise=0.0, seed=1):
    """A latency that holds each level's figure, climbs to the next one over the octave
    around the level's end, half-way at the end itself, with +-`noise` of scatter."""
    scatter = random.Random(seed)

    def ns(size):
        latency = levels[0][1]
        for (end, below), (_, above) in zip(levels, levels[1:]):
            share = min(1.0, max(0.0, math.log2(size / end) + 0.5))  # 0 at end / sqrt 2, 1 at end * sqrt 2
            latency *= (above / below) ** share
        return latency * (1 + scatter.uniform(-noise, noise))
    return sweep(ns=ns)


def take(reported, *curves):
    """Cascane's rows and notes after a run of each curve, in turn (None for a failed
    run), and its section."""
    rows, warnings = FilledRows(), []
    section = cascane.new_section("small", reported)
    for points in curves:
        output = csv(*(f"{p['bytes']},{p['ns']:.2f},small".encode() for p in points)) if points else b""
        run = processes.ProgramRun("Cascane", "/bin/Cascane", [], 0 if points else 1, output, b"", 9.0)
        cascane.take_cascane(run, None, section, rows.row, warnings)
    values = {key: [repeat.value for repeat in m.repeats] for key, m in rows.measured().items()}
    return ({key: each[0] for key, each in values.items()} if len(curves) == 1 else values,
            warnings, section)


class LevelEnds(unittest.TestCase):
    def test_the_steps_of_a_curve_are_found_through_scatter_and_gradual_climbs(self):
        for noise in (0.0, 0.04):
            with self.subTest(noise=noise):
                self.assertEqual(cache_levels.level_ends(staircase(noise=noise)),
                                 [32 * KIB, 1 * MIB, 32 * MIB])
        # A smooth rise, as of the TLB's reach, is no level; nor is a flat curve.
        self.assertEqual(cache_levels.level_ends(sweep(ns=lambda size: 1 + (size / GIB) ** 0.1)), [])
        self.assertEqual(cache_levels.level_ends(sweep(ns=lambda size: 80.0)), [])


class ReadAtTheCurvesLevel(unittest.TestCase):
    def test_sizes_that_agree_keep_the_reported_reading(self):
        # Within a factor of two either way: the reported sizes stand, and no note.
        values, warnings, section = take({"l1d": 48 * KIB, "l2": 1 * MIB, "l3": 20 * MIB}, staircase())
        self.assertEqual(warnings, [])
        self.assertEqual({level: compared["used"] for level, compared in section["curve_levels"].items()},
                         {"l1d": "reported", "l2": "reported", "l3": "reported"})
        self.assertEqual(values["memory_latency_l3"], 15.0)

    def test_a_level_reported_far_from_the_curve_is_read_at_the_curves_own(self):
        # A guest told of one 300 MiB L3 on a host whose L3 ends at 32 MiB: read at
        # 150 MiB it is memory; at the curve's 16 MiB it is the L3.
        for reported, level, row, value in (
                ({"l1d": 32 * KIB, "l2": 1 * MIB, "l3": 300 * MIB}, "l3", "memory_latency_l3", 15.0),
                ({"l1d": 32 * KIB, "l2": 8 * MIB, "l3": 32 * MIB}, "l2", "memory_latency_l2", 4.0)):
            with self.subTest(level=level):
                values, warnings, section = take(reported, staircase())
                self.assertEqual(values[row], value)
                compared = section["curve_levels"][level]
                self.assertEqual((compared["reported"], compared["curve"], compared["used"]),
                                 (reported[level], dict(l2=MIB, l3=32 * MIB)[level], "curve"))
                self.assertEqual(len(warnings), 1)
                self.assertRegex(warnings[0], rf"^the system reports an {cascane.CACHE_LABELS[level]} of "
                                              r"[0-9]+ MiB, but Cascane's curve steps up at [0-9]+ MiB, "
                                              r"more than a factor of 2 apart; Latency, L[23] is read at the "
                                              r"curve's level \(at [0-9]+ (KiB|MiB)\), not the reported one\.$")
                saved_checks.check_run(dict(result_of(), working_set=section), programs.ALL)

    def test_an_extra_step_leaves_the_levels_matched_to_their_own(self):
        # A step at 256 KiB that is no cache level (the first TLB's reach): the L2 of
        # 8 MiB reported is still held against the 1 MiB end, not against 256 KiB.
        tlb = ((32 * KIB, 1.2), (256 * KIB, 3.0), (1 * MIB, 6.0), (32 * MIB, 15.0), (None, 110.0))
        self.assertEqual(cache_levels.level_ends(staircase(tlb)), [32 * KIB, 256 * KIB, 1 * MIB, 32 * MIB])
        levels = cache_levels.compared_levels({"l1d": 32 * KIB, "l2": 8 * MIB, "l3": 300 * MIB}, staircase(tlb))
        self.assertEqual([levels[level]["curve"] for level in ("l1d", "l2", "l3")], [32 * KIB, 1 * MIB, 32 * MIB])

    def test_the_levels_are_those_of_the_median_curve_and_every_run_is_read_by_them(self):
        # A first run disturbed into an early step at 4 MiB: alone it would read the L3
        # at 2 MiB; the median of three keeps the reported 32 MiB, and each run is read
        # at 16 MiB, the disturbed one too, the failed run's row staying without a value.
        reported = {"l1d": 32 * KIB, "l2": 1 * MIB, "l3": 32 * MIB}
        disturbed = staircase(((32 * KIB, 1.2), (1 * MIB, 4.0), (4 * MIB, 15.0), (None, 110.0)))
        _, notes, alone = take(reported, disturbed)
        self.assertEqual(alone["curve_levels"]["l3"]["used"], "curve")
        self.assertEqual(len(notes), 1)
        values, warnings, section = take(reported, disturbed, None, staircase(), staircase())
        self.assertEqual(section["curve_levels"]["l3"]["used"], "reported")
        self.assertEqual(values["memory_latency_l3"], [110.0, None, 15.0, 15.0])
        self.assertEqual(warnings, [])  # the first run's note is withdrawn

    def test_a_level_the_curve_does_not_show_keeps_the_reported_size(self):
        # The sweep ends before the L3 does: no end above the L2's to hold it against.
        points = [point for point in staircase() if point["bytes"] <= 16 * MIB]
        _, warnings, section = take({"l1d": 32 * KIB, "l2": 1 * MIB, "l3": 32 * MIB}, points)
        self.assertEqual(section["curve_levels"]["l3"], {"reported": 32 * MIB, "curve": None, "used": "reported"})
        self.assertEqual(warnings, [])

    def test_a_saved_record_of_the_levels_is_checked(self):
        _, _, section = take({"l3": 300 * MIB}, staircase())
        for broken in ({"l3": {"reported": 300 * MIB, "curve": None, "used": "curve"}},
                       {"l3": {"reported": "big", "curve": 1, "used": "reported"}},
                       {"l3": {"reported": 1, "curve": 1, "used": "both"}}, []):
            with self.subTest(broken=broken), self.assertRaisesRegex(ValueError, "curve_levels"):
                cascane.check_section(dict(section, curve_levels=broken))


if __name__ == "__main__":
    unittest.main()
