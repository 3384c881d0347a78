# A shot built with py_orbitalquarry and handed to an engine: the .308
# 175 gr bullet on the G7 table. tiny_engine.drag(shot, mach) returns the
# drag term at that Mach number, the BC and the muzzle velocity (ft/s), all
# read from the shot through bind.
import py_orbitalquarry as q
from tiny_engine import drag

U = q.Unit
dm = q.DragModel(0.243, q.TableG7, weight=175.0, diameter=0.308, length=1.24)
ammo = q.Ammo(dm, q.Velocity(2600.0, U.FPS), powder_temp=q.Temperature(15.0, U.Celsius))
weapon = q.Weapon(sight_height=q.Distance(1.5, U.Inch), twist=q.Distance(10.0, U.Inch))
shot = q.Shot(weapon, ammo, atmo=q.Atmo.icao())
print(repr(drag(shot, 1.0)))
