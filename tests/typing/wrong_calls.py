"""Calls the stubs must refuse: each line marked "wrong" is a mypy error."""

import taktomat_pa

engine = taktomat_pa.TaktomatPA()


def one_argument(position: int) -> None: ...


def three_arguments(position: int, wave: int, extra: int) -> None: ...


def string_position(position: str, wave: int) -> None: ...


engine.setBPM(120)
engine.setBPM("120")  # wrong: a string tempo
engine.setDivision("4")  # wrong
engine.setClicks("2111")  # wrong: a str is not a sequence of ints here
engine.setClicks([2, 1, 1, 1])
engine.assignFloatAudio(1, ["0.5"])  # wrong
engine.assignFloatAudio(1, [0.5, 1, -1])
engine.setCallback(lambda position, wave: None)
engine.setCallback(one_argument)  # wrong: the callable takes two arguments
engine.setCallback(three_arguments)  # wrong
engine.setCallback(string_position)  # wrong: positions are ints
engine.setCallback(None)  # wrong
engine.initializeAudio(False)
engine.initializeAudio(None)
engine.initializeAudio("yes")  # wrong
engine.startMetronome(1)  # wrong
engine.setBPM(bpm=120)  # wrong: positional only
taktomat_pa.TaktomatPA(1)  # wrong
