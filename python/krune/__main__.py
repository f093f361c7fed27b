"""python3.12 -m krune [DIR]: open the Kestrune shell with DIR as working directory.
python3.12 -m krune export [--dir DIR] DATABASE TABLE OUT: write a table out
(see export.py);
python3.12 -m krune lake sync|compact ... LAKE: keep a Parquet lake of every
table up to date (see lake.py). A directory named "export" or "lake" is opened
with ./export or ./lake."""
import os
import sys


def main(argv):
    if len(argv) >= 2 and argv[1] == "export":
        from .export import main as export
        return export(argv[2:])
    if len(argv) >= 2 and argv[1] == "lake":
        from .lake import main as lake
        return lake(argv[2:])
    if len(argv) > 2:
        print("usage: python -m krune [DIR]\n"
              "       python -m krune export [--dir DIR] [--ts-unit us|ns] DATABASE TABLE OUT\n"
              "       python -m krune lake sync [--dir DIR] [--source NAME] LAKE [--watch SECONDS]\n"
              "       python -m krune lake compact [--source NAME] LAKE [--target-mb MB]",
              file=sys.stderr)
        return 2
    from . import Kestrune
    if len(argv) == 2:
        os.makedirs(argv[1], exist_ok=True)
        os.chdir(argv[1])
    engine = Kestrune()
    try:
        engine.init()
    except RuntimeError as e:
        # A directory held by another engine, a damaged catalog: say what is
        # wrong instead of a traceback.
        print("krune: %s" % e, file=sys.stderr)
        return 1
    engine.enter_shell()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
