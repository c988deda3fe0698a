#!/usr/bin/python3
"""Writes the synthetic data set of the mass-scan example (run with Debian's /usr/bin/python3).

    /usr/bin/python3 examples/scan/make_data.py [FOLDER]      (default: this script's folder)

The model: a xenon-like target (nucleus mass m_N = 122 GeV) and WIMP-like recoil spectra without
form factor, the classic exponential

    dR/dE(E; m) = R0 * (100 GeV / m) * (mu(m) / mu(100 GeV))^2 * exp(-E / E_R(m)) / E_R(m),
    mu(m) = m m_N / (m + m_N)                         (reduced mass),
    E_R(m) = 2 mu(m)^2 v0^2 / m_N,  v0 = 220 km/s     (the recoil energy scale, in keV),

in events per keV per kg-day at the reference cross-section sigma0 = 1e-45 cm^2, with
R0 = 1e-3 per kg-day. The slope falls with the mass: E_R is 0.75 keV at 10 GeV, 27 keV at 100 GeV
and 105 keV at 1000 GeV. Thirty masses, log-spaced from 10 to 1000 GeV, in wide form on one grid
of 300 energies log-spaced from 1 to 100 keV.

Efficiency: 0.9 / (1 + exp(-(E - 3 keV) / 0.8 keV)), every 0.05 keV from 0 to 60 keV.
Background (events per keV for the whole exposure): 0.3 exp(-E / 10 keV) + 0.03, every keV;
about 3.9 events expected in the 2 to 50 keV window.
Events: five drawn from the background in the window (fixed seed), and two outside it.
"""
import os
import sys

import numpy as np

M_N = 122.0                     # GeV
V0 = 220.0 / 299792.458         # in units of c
R0 = 1e-3                       # events per kg-day at sigma0, at 100 GeV


def reduced_mass(m):
    return m * M_N / (m + M_N)


def recoil_scale_kev(m):
    return 2.0 * reduced_mass(m) ** 2 * V0 ** 2 / M_N * 1e6


def rate(energy, m):
    er = recoil_scale_kev(m)
    norm = R0 * (100.0 / m) * (reduced_mass(m) / reduced_mass(100.0)) ** 2
    return norm * np.exp(-energy / er) / er


def background(energy):
    return 0.3 * np.exp(-energy / 10.0) + 0.03


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    os.makedirs(folder, exist_ok=True)
    masses = [float(f"{m:.3g}") for m in np.logspace(1.0, 3.0, 30)]
    grid = np.logspace(0.0, 2.0, 300)

    with open(os.path.join(folder, "signal_rates.csv"), "w") as f:
        f.write("# dR/dE in events per keV per kg-day at sigma0 = 1e-45 cm^2; see make_data.py\n")
        f.write("energy_keV," + ",".join(f"{m:g}" for m in masses) + "\n")
        for e in grid:
            f.write(f"{e:.6g}," + ",".join(f"{rate(e, m):.6g}" for m in masses) + "\n")

    with open(os.path.join(folder, "efficiency.csv"), "w") as f:
        f.write("energy_keV,efficiency\n")
        for e in np.arange(0.0, 60.0001, 0.05):
            f.write(f"{e:.6g},{0.9 / (1.0 + np.exp(-(e - 3.0) / 0.8)):.6g}\n")

    with open(os.path.join(folder, "background.csv"), "w") as f:
        f.write("# expected background events per keV for the whole exposure\n")
        f.write("energy_keV,events_per_keV\n")
        for e in np.arange(0.0, 100.0001, 1.0):
            f.write(f"{e:.6g},{background(e):.6g}\n")

    # Five events from the background shape inside 2-50 keV (rejection sampling), two outside.
    rng = np.random.default_rng(20261222)
    events = []
    top = background(2.0)
    while len(events) < 5:
        e = rng.uniform(2.0, 50.0)
        if rng.uniform(0.0, top) < background(e):
            events.append(round(e, 2))
    with open(os.path.join(folder, "events.csv"), "w") as f:
        f.write("event_id,energy_keV,run\n")
        for i, e in enumerate(sorted(events + [1.37, 71.9])):
            f.write(f"{i + 1},{e:.2f},{1 + i % 2}\n")


if __name__ == "__main__":
    main()
