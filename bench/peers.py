"""The demo shot in two independent engines from PyPI (requirements-bench.txt),
for side-by-side timing with the example engine.

Each peer is driven the way its own API offers:

- `ballistics-engine` (Rust): `TrajectorySolver(inputs, wind, atmosphere)`
  with `set_max_range(1000 yd)`; its zero is `auto_zero_inputs(inputs, 100)`,
  whose angle goes back in as `muzzle_angle` (degrees). Settings: fixed RK4
  steps (`set_time_step`, the dict's `time_step`) or its adaptive RK45.
- `openballistics` (C++): the point-mass model with its RK4 (`step`) or
  RK45 (tolerances); its zero is `solve_launch_direction_and_time_of_flight`
  to the point on the line of sight at 100 yd. It flies to a time of
  flight, not to a range: the flight to 1000 yd is timed as
  `compute_final_position` at the time the shot takes to get there (found
  beforehand, outside the timing), which spares it the range search.

`drop_1000` of each gives the drop at 1000 yd in inches, for finding the
fastest settings within 0.05 in of the peer's own converged solution.
"""

import math

YD_M = 0.9144
IN_M = 0.0254
FT_M = 0.3048

# The demo shot: .308 175 gr on G7 (BC 0.243), 2600 ft/s, 1:10 right twist,
# 1.5 in sight height, 100 yd zero, standard atmosphere, 10 mph wind from the
# left, latitude 45 degrees firing east.
BC = 0.243
WEIGHT_GR = 175.0
DIAMETER_IN = 0.308
VELOCITY_FPS = 2600.0
SIGHT_IN = 1.5
ZERO_YD = 100.0
RANGE_YD = 1000.0


# ---- ballistics-engine ----------------------------------------------------------------


class RustPeer:
    name = "ballistics-engine"

    def __init__(self, setting):
        """setting: ("rk4", time_step_s) or ("rk45", None)."""
        import ballistics_engine as be

        self.be = be
        self.setting = setting
        method, step = setting
        self.inputs = {
            "bc": BC, "drag_model": "G7", "bullet_weight_grains": WEIGHT_GR,
            "muzzle_velocity_fps": VELOCITY_FPS, "bullet_diameter_inches": DIAMETER_IN,
            "bullet_length_inches": 1.24, "sight_height_inches": SIGHT_IN,
            "zero_distance_yards": ZERO_YD, "twist_rate_inches": 10.0, "is_right_twist": True,
            "enable_coriolis": True, "latitude": 45.0, "shot_direction": 90.0,
            "use_rk4": True, "use_adaptive_rk45": method == "rk45",
        }
        if step is not None:
            self.inputs["time_step"] = step
        self.step = step
        self.wind = be.WindConditions(speed_mph=10.0, direction_degrees=90.0)
        self.atmo = be.AtmosphericConditions(temperature_f=59.0, pressure_inhg=29.92,
                                             humidity_percent=0.0, altitude_feet=0.0)
        self.angle = self.zero()

    def describe(self):
        method, step = self.setting
        return "adaptive RK45" if method == "rk45" else f"RK4, {step * 1e3:g} ms steps"

    def zero(self):
        return self.be.auto_zero_inputs(self.inputs, ZERO_YD, wind=self.wind, atmo=self.atmo)

    def fly(self, angle):
        inputs = self.be.BallisticInputs.from_dict(dict(self.inputs,
                                                        muzzle_angle=math.degrees(angle)))
        solver = self.be.TrajectorySolver(inputs, self.wind, self.atmo)
        solver.set_max_range(RANGE_YD * YD_M)
        if self.step is not None:
            solver.set_time_step(self.step)
        return solver.solve().points[-1]

    def with_zero(self):
        return self.fly(self.zero())

    def with_elevation(self):
        return self.fly(self.angle)

    def drop_1000(self):
        end = self.fly(self.zero())
        assert abs(end.x - RANGE_YD) < 1e-6, end.x  # yards
        return end.y * 36.0  # yards above the bore line -> inches


# ---- openballistics ------------------------------------------------------------------


class CppPeer:
    name = "openballistics"

    def __init__(self, setting):
        """setting: ("rk4", step_s) or ("rk45", tolerance)."""
        import openballistics as ob
        from py_orbitalquarry import TableG7

        self.setting = setting
        method, value = setting
        integrator = (ob.RK4(step=value) if method == "rk4" else
                      ob.RK45(absolute_tolerance=value, relative_tolerance=value))
        sectional_density = WEIGHT_GR / 7000.0 / DIAMETER_IN**2  # lb/in^2
        projectile = ob.Projectile(
            mass=WEIGHT_GR * 6.479891e-5, diameter=DIAMETER_IN * IN_M,
            form_factor=sectional_density / BC,
            drag_force_coefficient=ob.Table([p.Mach for p in TableG7], [p.CD for p in TableG7]))
        air = ob.Environment(temperature=288.15, pressure=101325.0,
                             gravity=[0.0, 0.0, -32.17405 * FT_M],
                             wind_velocity=[0.0, -10.0 * 0.44704, 0.0])
        self.flight = ob.Ballistics(model="pm", integrator=integrator, environment=air,
                                    projectile=projectile)
        self.launch = [0.0, 0.0, -SIGHT_IN * IN_M]
        self.speed = VELOCITY_FPS * FT_M
        self.direction, _ = self.zero()
        self.tof = self.time_to(RANGE_YD * YD_M)

    def describe(self):
        method, value = self.setting
        return (f"RK4, {value * 1e3:g} ms steps" if method == "rk4" else
                f"RK45 at tolerance {value:g}")

    def zero(self):
        return self.flight.solve_launch_direction_and_time_of_flight(
            launch_position=self.launch, target_position=[ZERO_YD * YD_M, 0.0, 0.0],
            muzzle_velocity=self.speed, max_time_of_flight=1.0, miss_distance_threshold=1e-6)

    def position(self, direction, time):
        return self.flight.compute_final_position(
            launch_position=self.launch, launch_direction=direction,
            muzzle_velocity=self.speed, time_of_flight=time)

    def time_to(self, x_m):
        lo, hi = 0.0, 5.0
        for _ in range(60):  # bisection on x(t), outside any timing
            mid = 0.5 * (lo + hi)
            if self.position(self.direction, mid)[0] < x_m:
                lo = mid
            else:
                hi = mid
        return 0.5 * (lo + hi)

    def with_zero(self):
        direction, _ = self.zero()
        return self.position(direction, self.tof)

    def with_elevation(self):
        return self.position(self.direction, self.tof)

    def drop_1000(self):
        direction, _ = self.zero()
        x_m = RANGE_YD * YD_M
        t = self.tof
        p = self.position(direction, t)
        h = 1e-4
        ahead, behind = self.position(direction, t + h), self.position(direction, t - h)
        slope = (ahead[2] - behind[2]) / (ahead[0] - behind[0])
        return (p[2] + (x_m - p[0]) * slope) / IN_M


PEERS = {"ballistics-engine": RustPeer, "openballistics": CppPeer}

# Settings tried, from the most to the least work; the converged solution of
# each peer is its first (finest) setting, checked against the second.
SETTINGS = {
    "ballistics-engine": [("rk4", 1e-5), ("rk4", 2e-5), ("rk4", 1e-4), ("rk4", 2.5e-4),
                          ("rk4", 5e-4), ("rk4", 1e-3), ("rk4", 2e-3), ("rk4", 4e-3),
                          ("rk4", 8e-3), ("rk4", 1.6e-2), ("rk45", None)],
    "openballistics": [("rk4", 1e-5), ("rk4", 2e-5), ("rk4", 1e-4), ("rk4", 1e-3),
                       ("rk4", 2e-3), ("rk4", 4e-3), ("rk4", 8e-3), ("rk4", 1.6e-2),
                       ("rk45", 1e-10), ("rk45", 1e-8), ("rk45", 1e-6), ("rk45", 1e-4),
                       ("rk45", 1e-3)],
}
