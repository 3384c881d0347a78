# The example engine flies a shot: the .308 175 gr bullet on the G7 table at
# 5000 ft, in a wind that changes at 500 yd, fired north-east at 45° north
# (Coriolis), the barrel 0.2° above the horizontal. tiny_engine.fly(shot,
# config, distance in ft) returns the height and the windage (ft) and the
# time of flight (s) at that distance.
import py_orbitalquarry as q
from tiny_engine import fly

U = q.Unit
dm = q.DragModel(0.243, q.TableG7, weight=175.0, diameter=0.308, length=1.24)
ammo = q.Ammo(dm, q.Velocity(2600.0, U.FPS), powder_temp=q.Temperature(15.0, U.Celsius))
weapon = q.Weapon(sight_height=q.Distance(1.5, U.Inch), twist=q.Distance(10.0, U.Inch))
atmo = q.Atmo(altitude=q.Distance(5000.0, U.Foot),
              temperature=q.Temperature(10.0, U.Celsius))
winds = [q.Wind(q.Velocity(10.0, U.MPH), q.Angular(90.0, U.Degree),
                until_distance=q.Distance(500.0, U.Yard)),
         q.Wind(q.Velocity(5.0, U.MPH), q.Angular(45.0, U.Degree),
                until_distance=q.Distance(2000.0, U.Yard))]
shot = q.Shot(weapon, ammo, atmo=atmo, winds=winds,
              barrel_elevation=q.Angular(0.2, U.Degree),
              latitude=q.Angular(45.0, U.Degree), azimuth=q.Angular(45.0, U.Degree))
height, windage, time = fly(shot, q.Config(), q.Distance(1000.0, U.Yard).get_in(U.Foot))
print(f"at 1000 yd: {height * 12:.2f} in high, {windage * 12:.2f} in right, {time:.3f} s")
