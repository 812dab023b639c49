#!/usr/bin/env python3
"""How often an engine's move at a fixed node count agrees with a deeper search's move.

    scripts/move-agreement.py positions OUT.fen ENGINE GAMES.pgn [more.pgn ...]
    scripts/move-agreement.py moves OUT.txt ENGINE NODES POSITIONS.fen [Name=Value ...]
    scripts/move-agreement.py agree REFERENCE.txt BASE.txt OTHER.txt [more.txt ...]

`positions` takes the positions at plies 24, 40 and 56 of every second game of match PGNs
(../shared/tools/match writes them); ENGINE turns the games' SAN into UCI moves through its
`d` and `go perft 1` commands. `moves` searches each position from a new game (`ucinewgame`,
64 MB of hash) with `go nodes NODES`, the UCI options given set first, and writes one line per
position: the move played, the nodes searched and the wall time in milliseconds. `agree`
counts, for each file, the moves equal to the reference's, and beside BASE the positions it
gained and lost (a search of the same nodes differs from itself by a few moves in any case,
so only a clear balance of gains over losses says anything). Needs Debian's python3 only.
"""
import re
import subprocess
import sys
import time

FILES = "abcdefgh"


class Engine:
    def __init__(self, path, options=()):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)
        self.send("uci")
        self.read_until("uciok")
        for name, value in options:
            self.send(f"setoption name {name} value {value}")
        self.send("isready")
        self.read_until("readyok")

    def send(self, line):
        self.proc.stdin.write(line + "\n")

    def read_until(self, prefix):
        lines = []
        while True:
            line = self.proc.stdout.readline()
            if not line:
                sys.exit("the engine stopped")
            lines.append(line.rstrip("\n"))
            if line.startswith(prefix):
                return lines

    def board(self, moves):
        """The board (square -> piece letter), the FEN and the legal moves after `moves`."""
        self.send("position startpos moves " + " ".join(moves))
        self.send("d")
        board, fen = {}, ""
        for line in self.read_until("Hash:"):
            m = re.match(r"^ ([1-8])  (.*)$", line)
            if m:
                for i, cell in enumerate(m.group(2).split()[:8]):
                    if cell != ".":
                        board[FILES[i] + m.group(1)] = cell
            if line.startswith("FEN:"):
                fen = line[4:].strip()
        self.send("go perft 1")
        legal = [l.split(":")[0] for l in self.read_until("Nodes searched")
                 if re.match(r"^[a-h][1-8][a-h][1-8][qrbn]?:", l)]
        return board, fen, legal

    def quit(self):
        self.send("quit")
        self.proc.wait()


def uci_of(san, board, legal, white):
    san = san.rstrip("+#!?")
    if san.startswith("O-O"):
        rank = "1" if white else "8"
        to = ("c" if san == "O-O-O" else "g") + rank
        return next(m for m in legal if m[:2] == "e" + rank and m[2:4] == to
                    and board.get(m[:2], "").upper() == "K")
    promotion = ""
    if "=" in san:
        san, promotion = san.split("=")
        promotion = promotion.lower()
    piece = san[0] if san[0] in "NBRQK" else "P"
    body = (san[1:] if piece != "P" else san).replace("x", "")
    to, hint = body[-2:], body[:-2]
    found = [m for m in legal
             if m[2:4] == to and board.get(m[:2], "").upper() == piece
             and board[m[:2]].isupper() == white and m[4:] == promotion
             and all(c in m[:2] for c in hint)]
    if len(found) != 1:
        sys.exit(f"cannot read the move {san}")
    return found[0]


def pgn_games(path):
    for game in open(path, encoding="utf-8").read().split("[Event ")[1:]:
        text = game.split("\n\n", 1)[1] if "\n\n" in game else ""
        text = re.sub(r"\{[^}]*\}", " ", text)
        yield [t for t in text.split()
               if not re.match(r"^\d+\.+$", t) and t not in ("1-0", "0-1", "1/2-1/2", "*")]


def positions(out, engine_path, pgns):
    engine = Engine(engine_path)
    with open(out, "w") as f:
        for path in pgns:
            for n, sans in enumerate(pgn_games(path)):
                if n % 2:
                    continue
                wanted = [p for p in (24, 40, 56) if p < len(sans) - 4]
                moves = []
                for ply, san in enumerate(sans[:max(wanted, default=-1) + 1]):
                    board, fen, legal = engine.board(moves)
                    if ply in wanted:
                        f.write(fen + "\n")
                    moves.append(uci_of(san, board, legal, fen.split()[1] == "w"))
    engine.quit()


def moves(out, engine_path, nodes, fens, options):
    engine = Engine(engine_path, [("Hash", "64")] + [tuple(o.split("=", 1)) for o in options])
    with open(out, "w") as f:
        for fen in open(fens).read().split("\n"):
            if not fen:
                continue
            engine.send("ucinewgame")
            engine.send("isready")
            engine.read_until("readyok")
            engine.send("position fen " + fen)
            start = time.time()
            engine.send(f"go nodes {nodes}")
            lines = engine.read_until("bestmove")
            ms = (time.time() - start) * 1000
            searched = 0
            for line in lines:
                m = re.search(r" nodes (\d+)", line)
                if m:
                    searched = int(m.group(1))
            f.write(f"{lines[-1].split()[1]} {searched} {ms:.0f}\n")
            f.flush()
    engine.quit()


def agree(reference, base, others):
    ref = [l.split()[0] for l in open(reference)]
    base_moves = [l.split()[0] for l in open(base)]
    for path in [base] + others:
        rows = [l.split() for l in open(path)]
        n = min(len(rows), len(ref), len(base_moves))
        same = sum(rows[i][0] == ref[i] for i in range(n))
        gained = sum(rows[i][0] == ref[i] != base_moves[i] for i in range(n))
        lost = sum(base_moves[i] == ref[i] != rows[i][0] for i in range(n))
        ms = sum(int(r[2]) for r in rows[:n])
        print(f"{path}: {same}/{n} agree, {gained} gained and {lost} lost beside {base}, {ms / 1000:.1f} s")


if __name__ == "__main__":
    if len(sys.argv) >= 5 and sys.argv[1] == "positions":
        positions(sys.argv[2], sys.argv[3], sys.argv[4:])
    elif len(sys.argv) >= 6 and sys.argv[1] == "moves":
        moves(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5], sys.argv[6:])
    elif len(sys.argv) >= 4 and sys.argv[1] == "agree":
        agree(sys.argv[2], sys.argv[3], sys.argv[4:])
    else:
        sys.exit(__doc__)
