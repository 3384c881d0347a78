"""Known point values for the traj_data sequence tests."""


def point_values(i):
    """The eight values (time, position, velocity, Mach) of point i."""
    return (0.5 * i, 10.0 * i, -0.1 * i, 0.01 * i, 2600.0 - i, 3.0 - i, 0.25 * i, 2.3 - 0.01 * i)
