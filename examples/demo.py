"""Main job: load the library and show what it offers."""
import ravelquist._ext as rq


def main():
    for name in dir(rq):
        if name.startswith("_"):
            continue
        ns = getattr(rq, name)
        present = [n for n in ns.__all__ if hasattr(ns, n)]
        print(f"{name}: {', '.join(present) if present else '(nothing built yet)'}")


if __name__ == "__main__":
    main()
