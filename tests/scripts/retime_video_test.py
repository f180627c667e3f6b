#!/usr/bin/env python3
"""The arithmetic of scripts/retime-video: the source positions of the output frames, the camera
path from the motion lines, the banded solve against a plain one, the smooth path in its corridor
and the zoom that keeps the edges out.

    retime_video_test.py SOURCE_DIR
"""
import importlib.machinery
import importlib.util
import itertools
import math
import random
import sys
import unittest
from fractions import Fraction


def load(source):
    loader = importlib.machinery.SourceFileLoader("retime_video", f"{source}/scripts/retime-video")
    spec = importlib.util.spec_from_loader("retime_video", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


rv = None


def plainSolve(targets, weights, tension):
    """The same normal equations as bentSmooth, built whole and solved by Gaussian elimination."""
    n = len(targets)
    a = [[0.0] * n for _ in range(n)]
    rows = [({t - 1: 1.0, t: -2.0, t + 1: 1.0}, 1.0) for t in range(1, n - 1)]
    rows += [({t: -1.0, t + 1: 1.0}, tension) for t in range(n - 1)]
    for row, scale in rows:
        for i, u in row.items():
            for j, v in row.items():
                a[i][j] += scale * u * v
    b = [w * y for w, y in zip(weights, targets)]
    for i in range(n):
        a[i][i] += weights[i]
    for i in range(n):
        pivot = max(range(i, n), key=lambda r: abs(a[r][i]))
        a[i], a[pivot], b[i], b[pivot] = a[pivot], a[i], b[pivot], b[i]
        for r in range(i + 1, n):
            f = a[r][i] / a[i][i]
            for c in range(i, n):
                a[r][c] -= f * a[i][c]
            b[r] -= f * b[i]
    x = [0.0] * n
    for i in reversed(range(n)):
        x[i] = (b[i] - sum(a[i][c] * x[c] for c in range(i + 1, n))) / a[i][i]
    return x


class Positions(unittest.TestCase):
    def test_exact_where_the_times_meet(self):
        cases = [  # frames, step, count, phases of the first entries
            (10, Fraction(1, 2), 19, [0, 0.5, 0, 0.5]),
            (9, Fraction(4, 5), 11, [0, 0.8, 0.6, 0.4, 0.2, 0]),
            (11, Fraction(5, 4), 9, [0, 0.25, 0.5, 0.75, 0]),
            (6, Fraction(2, 5), 13, [0, 0.4, 0.8, 0.2, 0.6, 0]),
            (1, Fraction(1, 2), 1, [0]),
            (0, Fraction(1, 2), 0, []),
        ]
        for frames, step, count, phases in cases:
            with self.subTest(frames=frames, step=step):
                positions = rv.sourcePositions(frames, step)
                self.assertEqual(len(positions), count)
                self.assertEqual([p for _, p in positions[: len(phases)]], phases)
                self.assertTrue(all(src <= frames - 1 for src, _ in positions))
                if positions:
                    self.assertLessEqual(rv.sourceFramesRead(positions), frames)

    def test_doubling_keeps_every_source_frame(self):
        positions = rv.sourcePositions(30, Fraction(30, 60))
        self.assertEqual(len(positions), 59)
        self.assertEqual(positions[0::2], [(k, 0.0) for k in range(30)])
        self.assertEqual(positions[1::2], [(k, 0.5) for k in range(29)])


class Motion(unittest.TestCase):
    def test_steps_take_the_median_where_it_agrees(self):
        lines = [
            "m 1 0.5 1.0321 -0.4987 1.0 -0.5\n",  # both agree: the median's digits
            "m 2 0.5 3.2000 0.0400 1.0 -0.5\n",  # the median disagrees: the registration
            "m 3 garbage\n",  # no measure: no motion, in its place
            "m 4 0.5 nan nan 2.0 1.0\n",
            "something else\n",
        ]
        self.assertEqual(rv.motionSteps(lines), [(1.0321, -0.4987), (1.0, -0.5), (0.0, 0.0), (2.0, 1.0)])

    def test_camera_path_sums_the_steps(self):
        self.assertEqual(rv.cameraPath([(1, -2), (0.5, 1)]), [(0.0, 0.0), (1.0, -2.0), (1.5, -1.0)])
        self.assertEqual(rv.cameraPath([]), [(0.0, 0.0)])


class Solve(unittest.TestCase):
    def test_banded_solve_matches_a_plain_one(self):
        random.seed(3)
        for n, tension in itertools.product((3, 4, 5, 8, 17, 40), (0.0, 0.01, 2.0)):
            targets = [random.uniform(-10, 10) for _ in range(n)]
            weights = [random.choice([1e-6, 0.01, 1.0, 100.0]) for _ in range(n)]
            with self.subTest(n=n, tension=tension):
                fast = rv.bentSmooth(targets, weights, tension)
                plain = plainSolve(targets, weights, tension)
                worst = max(abs(a - b) for a, b in zip(fast, plain))
                scale = max(abs(v) for v in plain)
                self.assertLess(worst, 1e-7 * max(scale, 1))

    def test_short_paths_stay_as_they_are(self):
        self.assertEqual(rv.bentSmooth([1.0, 2.0], [1.0, 1.0]), [1.0, 2.0])


class Corridor(unittest.TestCase):
    def path(self, n, pan, shake, seed):
        random.seed(seed)
        return [pan * t + random.uniform(-shake, shake) for t in range(n)]

    def test_stays_within_the_corridor(self):
        for seed in range(6):
            for pan, shake, bound in ((0, 3, 4), (0, 3, 1.5), (1.5, 2, 2.5), (0, 8, 3)):
                camera = self.path(150, pan, shake, seed)
                with self.subTest(seed=seed, pan=pan, shake=shake, bound=bound):
                    smooth = rv.corridorPath(camera, bound, 20)
                    self.assertLessEqual(max(abs(s - c) for s, c in zip(smooth, camera)), bound + 1e-9)

    def test_still_camera_gives_a_still_path_centred_in_its_shake(self):
        camera = self.path(200, 0, 3, 1)
        smooth = rv.corridorPath(camera, 3.5, 20)
        self.assertLess(max(abs(b - a) for a, b in zip(smooth, smooth[1:])), 0.02)
        deviations = [c - s for c, s in zip(camera, smooth)]
        self.assertAlmostEqual(max(deviations), -min(deviations), places=9)
        # Centred, the shifts need no more than half the shake's range.
        self.assertLessEqual(max(map(abs, deviations)), (max(camera) - min(camera)) / 2 + 0.1)

    def test_steady_pan_is_followed(self):
        camera = self.path(200, 1.5, 2, 2)
        smooth = rv.corridorPath(camera, 2.5, 20)
        speeds = [b - a for a, b in zip(smooth, smooth[1:])]
        self.assertLess(max(abs(v - 1.5) for v in speeds[20:-20]), 0.05)
        self.assertLess(max(abs(v - 1.5) for v in speeds), 0.15)  # the free ends start a little slower

    def test_a_jump_wider_than_the_corridor_takes_the_least_step(self):
        camera = [0.0] * 60 + [30.0] * 60
        smooth = rv.corridorPath(camera, 3, 20)
        speeds = [b - a for a, b in zip(smooth, smooth[1:])]
        self.assertLessEqual(max(abs(s - c) for s, c in zip(smooth, camera)), 3 + 1e-9)
        # No frame moves further than the corridor makes it; the rest of the jump is spread over
        # the frames on either side.
        self.assertAlmostEqual(max(speeds), 24, places=6)
        self.assertEqual(sum(v > 1 for v in speeds), 3)

    def test_narrowest_corridor_that_keeps_the_path_steady(self):
        for seed, most in itertools.product(range(3), (0.02, 0.05, 0.1)):
            camera = self.path(150, 0.5, 3, seed)
            with self.subTest(seed=seed, most=most):
                smooth = rv.steadiestCorridor(camera, 20, 20, most)
                self.assertLessEqual(rv.acceleration(smooth), most + 1e-9)
                width = max(abs(s - c) for s, c in zip(smooth, camera))
                self.assertLess(width, 3.5)  # nowhere near the widest allowed
                # A corridor a tenth narrower no longer lets the path be that steady.
                self.assertGreater(rv.acceleration(rv.corridorPath(camera, width * 0.9, 20)), most)

    def test_widest_corridor_when_none_is_steady_enough(self):
        camera = [0.0] * 30 + [40.0] * 30
        smooth = rv.steadiestCorridor(camera, 4, 20, 0.02)
        self.assertEqual(smooth, rv.corridorPath(camera, 4, 20))

    def test_no_corridor_means_no_shift(self):
        camera = self.path(50, 0, 3, 4)
        self.assertEqual(rv.corridorPath(camera, 0, 20), camera)


class Zoom(unittest.TestCase):
    def test_least_zoom_that_shows_no_edge(self):
        def inside(zoom, shift, extent):
            sources = [(x - extent / 2) / zoom + extent / 2 - shift for x in (0, extent - 1)]
            return min(sources) >= -1e-9 and max(sources) <= extent - 1 + 1e-9

        for size, extent in ((0, 100), (1, 100), (4.9, 100), (10, 1920), (3, 64)):
            with self.subTest(size=size, extent=extent):
                zoom = rv.zoomCovering(size, extent)
                self.assertTrue(inside(zoom, size, extent) and inside(zoom, -size, extent))
                if size:
                    tighter = zoom * 0.999
                    self.assertFalse(inside(tighter, size, extent) and inside(tighter, -size, extent))
        self.assertEqual(rv.zoomCovering(49, 100), math.inf)

    def test_stabilisation_keeps_to_the_budget(self):
        random.seed(5)
        steps = [(random.uniform(-6, 6), random.uniform(-6, 6)) for _ in range(120)]
        for budget in (0, 1, 5, 20):
            with self.subTest(budget=budget):
                shifts, zoom = rv.stabilisation(steps, 320, 240, budget, 30)
                self.assertEqual(len(shifts), 121)
                self.assertLessEqual(zoom, 1 / (1 - budget / 100) + 1e-9)
                for tx, ty in shifts:
                    self.assertLessEqual(zoom, 1 / (1 - budget / 100) + 1e-9)
                    self.assertGreaterEqual(zoom, rv.zoomCovering(abs(tx), 320) - 1e-9)
                    self.assertGreaterEqual(zoom, rv.zoomCovering(abs(ty), 240) - 1e-9)
                if budget == 0:
                    self.assertEqual(zoom, 1.0)
                    self.assertTrue(all(tx == 0 and ty == 0 for tx, ty in shifts))


if __name__ == "__main__":
    rv = load(sys.argv.pop(1))
    unittest.main()
