"""Tuning constants of the trajectory engines (imperial units)."""

from dataclasses import dataclass

__all__ = ["Config"]


@dataclass
class Config:
    """Engine settings; lengths in feet, velocities in ft/s."""

    cStepMultiplier: float = 1.0
    cZeroFindingAccuracy: float = 5e-6
    cMinimumVelocity: float = 50.0
    cMaximumDrop: float = -15000.0
    cMaxIterations: int = 20
    cGravityConstant: float = -32.17405
    cMinimumAltitude: float = -1500.0
