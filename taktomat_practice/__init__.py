"""Practice programs, the terminal metronome and the window, on taktomat_pa.

`taktomat_practice.practice` holds the practice programs (tempo trainers,
gaps, count-ins, sections, swing, polyrhythms, timers), `clicks` the click
sounds, `light_offset` the window's light calibration; `taktomat` and
`taktomat-window` are the two commands (`python -m taktomat_practice` and
`python -m taktomat_practice.window`).
"""
