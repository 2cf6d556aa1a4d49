"""What a practice program's callable costs at each click, called as the
engine calls it (position, wave), beside a floor of the same run: a callable
that sets the tempo at every click, the least a program that changes anything
does. The engine has no stream open: settings only."""

import itertools
import time

import taktomat_pa
from taktomat_practice import practice
from taktomat_practice.practice import Bar

CLICKS = 50_000
ROUNDS = 5


def per_click(callable_, clicks=CLICKS):
    best = float("inf")
    for _ in range(ROUNDS):
        start = time.perf_counter()
        for k in range(clicks):
            callable_(k % 32 + 1, 1)
        best = min(best, (time.perf_counter() - start) / clicks)
    return best


def main():
    engine = taktomat_pa.TaktomatPA()

    def floor(position, wave):
        engine.setBPM(120)

    eighths = (2, 1, 1, 1, 2, 1, 1, 1)
    programs = {
        "steady 4/4": lambda: itertools.repeat(Bar(120)),
        "3/4 (a pattern slot rewritten every click)": lambda: itertools.repeat(
            Bar(120, 4, (2, 1, 1))
        ),
        "tempo trainer, a change every bar": lambda: practice.tempo_trainer(60, 1, 1, 65535),
        "swing 2:1": lambda: practice.swing(itertools.repeat(Bar(100, 8, eighths))),
        "swing 3:2": lambda: practice.swing(itertools.repeat(Bar(100, 8, eighths)), 3, 2),
        "sections, gap, timer": lambda: practice.timer(
            practice.gap(
                itertools.cycle(
                    practice.sections(
                        [
                            practice.Section(100, 4, (2, 1, 1, 1), 2),
                            practice.Section(130, 8, (2, 1, 1, 2, 1, 1), 2),
                        ]
                    )
                ),
                3,
                1,
            ),
            minutes=1e6,
        ),
    }
    base = per_click(floor)
    print("| program | per click | floor, same run: a callable setting the tempo | ratio |")
    print("|---|---:|---:|---:|")
    for name, make in programs.items():
        cost = per_click(practice.Practice(engine, make(), lambda beat: None))
        print(f"| {name} | {cost * 1e6:.2f} us | {base * 1e6:.2f} us | {cost / base:.1f}x |")


if __name__ == "__main__":
    main()
