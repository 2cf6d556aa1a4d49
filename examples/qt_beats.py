"""The engine in a Qt (PySide6) program: the callable emits a signal, and Qt
queues it to the GUI thread, whose slot shows the beat. A signal emitted from
another thread is delivered by the receiver's event loop: the audio thread
never runs a slot, it only posts an event.

    python examples/qt_beats.py [BEATS]     # ends after BEATS clicks (default 16)
    QT_QPA_PLATFORM=offscreen python examples/qt_beats.py 8   # no display
"""

import sys

from PySide6.QtCore import QObject, Qt, QTimer, Signal
from PySide6.QtWidgets import QApplication, QLabel

import taktomat_pa
from taktomat_practice.clicks import load_clicks


class Beats(QObject):
    beat = Signal(int, int)  # position, wave id


# A device that plays nothing (none opened, or it stopped) ends the program.
SILENCE_SECONDS = 5.0


def main(beats: int) -> int:
    app = QApplication(sys.argv[:1])
    label = QLabel("-")
    label.setAlignment(Qt.AlignmentFlag.AlignCenter)
    label.resize(200, 120)
    label.show()
    shown = 0
    silence = QTimer(singleShot=True, interval=int(SILENCE_SECONDS * 1000))
    silence.timeout.connect(app.quit)

    def show(position: int, wave: int) -> None:  # on the GUI thread
        nonlocal shown
        if shown >= beats:
            return  # those already posted before the quit
        silence.start()  # from this beat on
        label.setText(str(position))
        print("beat", position, flush=True)
        shown += 1
        if shown >= beats:
            app.quit()

    source = Beats()
    source.beat.connect(show, Qt.ConnectionType.QueuedConnection)

    engine = taktomat_pa.TaktomatPA()
    engine.initializeAudio(False)
    load_clicks(engine)
    engine.setBPM(240)
    engine.setClicks([2, 1, 1, 1])
    engine.setCallback(source.beat.emit)  # audio thread: posts the event, no more
    engine.startMetronome()
    silence.start()
    try:
        app.exec()
    finally:
        engine.stopMetronome()
        engine.destroyAudio()
    if shown < beats:
        print(f"no beat for {SILENCE_SECONDS:g} s: the sound device plays nothing", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 16))
