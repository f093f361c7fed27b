"""The interactive shell (`python -m krune DIR` -> Kestrune.enter_shell) driven
through a pseudo-terminal: prompts, echo and line editing, history, continuation
lines, the token dump, exit, end of input, and the replay of a journal left
behind by an interrupted run.

Standard output is the pty (output post-processing is switched off on it, so
the transcript holds exactly the bytes the shell wrote); standard error is a
separate pipe. Input is sent only once the shell has put the terminal into its
line-reading mode, so the terminal itself never echoes a byte. Every read is
bounded by a deadline and every process is reaped."""

import json
import os
import select
import subprocess
import sys
import termios
import time

import pytest

from conftest import SUCCESS, Engine, engine_env, error_envelope

DEADLINE = 30.0
PROMPT = "kestrune> "
CONT = " ...> "
REDRAW = "\x1b[2K\r" + PROMPT
UP = "\x1b[A"
DOWN = "\x1b[B"
UNSUPPORTED = ("Unsupported SQL statement or missing statement type "
               "(CREATE, INSERT, SELECT, DROP, USE, MEMORY)")


def dump(*tokens):
    """The token dump: one "KIND : value" line per token, the end token last."""
    return "".join("%s : %s\n" % t for t in tokens + (("END_OF_FILE", ""),))


class Shell:
    """One `python -m krune DIR` process. With tty=True stdin/stdout are the
    slave side of a fresh pty; otherwise both are pipes."""

    def __init__(self, workdir, tty=True, argv=None):
        self.workdir = str(workdir)
        self.tty = tty
        self.out = b""
        self.err = b""
        self.cursor = 0
        self.out_closed = False
        self.err_closed = False
        argv = argv or [sys.executable, "-m", "krune", self.workdir]
        if tty:
            self.master, slave = os.openpty()
            attrs = termios.tcgetattr(slave)
            attrs[1] &= ~termios.OPOST  # no "\n" -> "\r\n" on output
            termios.tcsetattr(slave, termios.TCSANOW, attrs)
            self.initial_lflag = attrs[3]
            try:
                self.proc = subprocess.Popen(
                    argv, stdin=slave, stdout=slave, stderr=subprocess.PIPE,
                    env=engine_env(), start_new_session=True)
            finally:
                os.close(slave)
            self.out_fd = self.master
        else:
            self.master = None
            self.proc = subprocess.Popen(
                argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                env=engine_env(), start_new_session=True)
            self.out_fd = self.proc.stdout.fileno()
        self.err_fd = self.proc.stderr.fileno()

    # -- reading ---------------------------------------------------------
    def _pump(self, timeout):
        fds = []
        if not self.out_closed:
            fds.append(self.out_fd)
        if not self.err_closed:
            fds.append(self.err_fd)
        if not fds:
            time.sleep(min(timeout, 0.05))
            return
        ready, _, _ = select.select(fds, [], [], timeout)
        for fd in ready:
            try:
                data = os.read(fd, 65536)
            except OSError:  # EIO on the pty master once the child is gone
                data = b""
            if fd == self.out_fd:
                self.out += data
                self.out_closed = not data
            else:
                self.err += data
                self.err_closed = not data

    def until(self, marker):
        """Output from the cursor up to and including `marker` (text); the
        cursor moves past it."""
        wanted = marker.encode()
        deadline = time.monotonic() + DEADLINE
        while True:
            at = self.out.find(wanted, self.cursor)
            if at >= 0:
                end = at + len(wanted)
                segment = self.out[self.cursor:end].decode("utf-8", "surrogateescape")
                self.cursor = end
                return segment
            remaining = deadline - time.monotonic()
            if remaining <= 0 or (self.out_closed and self.proc.poll() is not None):
                raise AssertionError(
                    "shell output never showed %r\nstdout: %r\nstderr: %r"
                    % (marker, self.out[self.cursor:], self.err))
            self._pump(min(remaining, 0.2))

    def rest(self):
        return self.out[self.cursor:].decode("utf-8", "surrogateescape")

    def stderr(self):
        return self.err.decode("utf-8", "surrogateescape")

    # -- writing ---------------------------------------------------------
    def lflag(self):
        return termios.tcgetattr(self.master)[3]

    def wait_line_mode(self):
        """Waits until the shell reads a line: canonical mode and echo off."""
        deadline = time.monotonic() + DEADLINE
        while self.lflag() & (termios.ICANON | termios.ECHO):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise AssertionError("terminal never switched to line-reading mode; "
                                     "stdout: %r" % self.out[self.cursor:])
            self._pump(0.01)

    def send(self, text):
        data = text.encode() if isinstance(text, str) else text
        if self.tty:
            self.wait_line_mode()
            os.write(self.master, data)
        else:
            self.proc.stdin.write(data)
            self.proc.stdin.flush()

    def type_line(self, line):
        """Sends one line at the main prompt and returns its echo and whatever
        the shell wrote up to the next prompt of either kind."""
        self.send(line + "\n")
        return self.until_prompt()

    def until_prompt(self):
        deadline = time.monotonic() + DEADLINE
        while True:
            text = self.out[self.cursor:]
            hits = [text.find(p.encode()) + len(p) for p in (PROMPT, CONT) if p.encode() in text]
            if hits:
                end = self.cursor + min(hits)
                segment = self.out[self.cursor:end].decode("utf-8", "surrogateescape")
                self.cursor = end
                return segment
            if time.monotonic() > deadline or (self.out_closed and self.proc.poll() is not None):
                raise AssertionError("no prompt; stdout: %r stderr: %r" % (text, self.err))
            self._pump(0.2)

    # -- ending ----------------------------------------------------------
    def close_input(self):
        if self.tty:
            os.close(self.master)
            self.master = None
            self.out_closed = True
        else:
            self.proc.stdin.close()

    def finish(self):
        """Waits for the process to end and collects what is left; the exit
        code."""
        deadline = time.monotonic() + DEADLINE
        while self.proc.poll() is None or not (self.out_closed and self.err_closed):
            if time.monotonic() > deadline:
                raise AssertionError("shell did not end; stdout: %r stderr: %r"
                                     % (self.out[self.cursor:], self.err))
            self._pump(0.1)
        return self.proc.returncode

    def reap(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=DEADLINE)
        if self.master is not None:
            os.close(self.master)
            self.master = None
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if stream:
                stream.close()

    def journal(self):
        """The journal's bytes; a journal never written is empty."""
        try:
            with open(os.path.join(self.workdir, "logging.txt"), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""


@pytest.fixture
def start_shell(tmp_path):
    shells = []

    def start(tty=True, journal=None):
        if journal is not None:
            with open(tmp_path / "logging.txt", "wb") as f:
                f.write(journal)
        shell = Shell(tmp_path, tty=tty)
        shells.append(shell)
        return shell

    yield start
    for shell in shells:
        shell.reap()


def test_statement_over_three_lines_runs_once_and_each_line_is_history(start_shell, tmp_path):
    shell = start_shell()
    assert shell.until(PROMPT).endswith(PROMPT)
    assert shell.type_line("CREATE DATABASE") == "CREATE DATABASE\n" + CONT
    assert shell.type_line("d") == "d\n" + CONT
    assert shell.type_line(";") == (
        ";\n"
        + dump(("CREATE", "create"), ("DATABASE", "database"), ("IDENTIFIER", "d"),
               ("SEMICOLON", ";"))
        + SUCCESS + "\n" + PROMPT)
    assert (tmp_path / "db" / "d.tovel.db").exists()
    assert shell.journal() == b""
    # Three history entries, newest first; a fourth up stays on the oldest.
    shell.send(UP * 4)
    shell.send("\x7f" * 15 + "exit\n")
    assert shell.finish() == 0
    assert shell.rest() == (REDRAW + ";" + REDRAW + "d" + REDRAW + "CREATE DATABASE"
                            + "\b \b" * 15 + "exit\n")
    assert "Error" not in shell.stderr()


@pytest.mark.parametrize("word", ["exit", "quit"])
def test_exit_words_at_main_prompt_end_the_shell(start_shell, word):
    shell = start_shell()
    shell.until(PROMPT)
    shell.wait_line_mode()
    lflag = shell.lflag()
    assert lflag & termios.ISIG, "signal keys must keep working while a line is read"
    shell.send(word + "\n")
    assert shell.finish() == 0
    assert shell.rest() == word + "\n"
    # The terminal got its canonical mode and echo back.
    attrs = termios.tcgetattr(shell.master)
    assert attrs[3] & (termios.ICANON | termios.ECHO) == termios.ICANON | termios.ECHO
    assert attrs[3] == shell.initial_lflag


@pytest.mark.parametrize("line", ["EXIT", "exit ", " quit", "quitx"])
def test_near_exit_words_are_statement_text(start_shell, line):
    shell = start_shell()
    shell.until(PROMPT)
    assert shell.type_line(line) == line + "\n" + CONT
    assert shell.proc.poll() is None


def test_exit_at_continuation_prompt_is_part_of_the_statement(start_shell):
    shell = start_shell()
    shell.until(PROMPT)
    assert shell.type_line("bogus") == "bogus\n" + CONT
    assert shell.type_line("exit") == "exit\n" + CONT
    assert shell.type_line("") == "\n" + CONT  # an empty line continues too
    assert shell.type_line(";") == (
        ";\n" + dump(("IDENTIFIER", "bogus"), ("IDENTIFIER", "exit"), ("SEMICOLON", ";"))
        + PROMPT)
    # The failure escaped the dispatcher: reported, and not kept for a replay.
    shell.send("quit\n")
    assert shell.finish() == 0
    assert shell.stderr() == "Error: " + UNSUPPORTED + "\n"
    assert shell.journal() == b""


def test_empty_line_at_main_prompt_leads_to_continuation(start_shell):
    shell = start_shell()
    shell.until(PROMPT)
    assert shell.type_line("") == "\n" + CONT
    # Empty lines are not history: up has nothing to show.
    shell.send(UP + "z")
    assert shell.until("z") == "z"


@pytest.mark.parametrize("erase", ["\x7f", "\x08"])
def test_editing_on_an_empty_line_writes_nothing(start_shell, erase):
    shell = start_shell()
    shell.until(PROMPT)
    # Up with an empty history, erase on an empty line, an unknown escape
    # sequence: no output. Erase works on typed text; down with an empty
    # history clears the line with the redraw alone.
    shell.send(UP + erase + "\x1b[C" + "ab" + erase * 3 + "c" + DOWN + "exit\n")
    assert shell.finish() == 0
    assert shell.rest() == "ab" + "\b \b" * 2 + "c" + REDRAW + "exit\n"


def test_history_up_and_down(start_shell):
    shell = start_shell()
    shell.until(PROMPT)
    assert shell.type_line("first;").endswith(PROMPT)
    assert shell.type_line("second;").endswith(PROMPT)
    # up: second, up: first, up: stays (nothing written), down: second,
    # down: cleared (redraw alone).
    shell.send(UP + UP + UP + DOWN + DOWN)
    shell.send("exit\n")  # the line is empty again, so this is exit
    assert shell.finish() == 0
    assert shell.rest() == (REDRAW + "second;" + REDRAW + "first;" + REDRAW + "second;"
                            + REDRAW + "exit\n")


def test_recalled_line_is_edited_and_run(start_shell):
    shell = start_shell()
    shell.until(PROMPT)
    shell.type_line("first;")
    shell.send(UP + "\x7f" + "x;\n")
    # (the redraw holds the prompt too, so wait for the end of the dump)
    assert shell.until("END_OF_FILE : \n" + PROMPT) == (
        REDRAW + "first;" + "\b \b" + "x;\n"
        + dump(("IDENTIFIER", "firstx"), ("SEMICOLON", ";")) + PROMPT)
    # The edited line is a new history entry; down at the newest clears.
    shell.send(UP + UP + DOWN + DOWN + "quit\n")
    assert shell.finish() == 0
    assert shell.rest() == (REDRAW + "firstx;" + REDRAW + "first;" + REDRAW + "firstx;"
                            + REDRAW + "quit\n")


def test_redraw_shows_main_prompt_at_continuation(start_shell):
    shell = start_shell()
    shell.until(PROMPT)
    shell.type_line("first;")
    assert shell.type_line("abc") == "abc\n" + CONT
    shell.send(UP + UP + "\n")
    assert shell.until("END_OF_FILE : \n" + PROMPT) == REDRAW + "abc" + REDRAW + "first;" + "\n" + (
        dump(("IDENTIFIER", "abc"), ("IDENTIFIER", "first"), ("SEMICOLON", ";")) + PROMPT)


# (typed statement, stdout after its echo, stderr, journal afterwards)
DUMP_CASES = [
    pytest.param(
        "MEMORY KEY = a VALUES = 'x';",
        dump(("MEMORY", "memory"), ("KEY", "key"), ("EQUAL", "="), ("IDENTIFIER", "a"),
             ("VALUES", "values"), ("EQUAL", "="), ("STRING", "x"), ("SEMICOLON", ";"))
        + SUCCESS + "\n",
        "", b"", id="success"),
    pytest.param(
        "MEMORY KEY = a VALUES = 'x'; bogus;",
        dump(("MEMORY", "memory"), ("KEY", "key"), ("EQUAL", "="), ("IDENTIFIER", "a"),
             ("VALUES", "values"), ("EQUAL", "="), ("STRING", "x"), ("SEMICOLON", ";"),
             ("IDENTIFIER", "bogus"), ("SEMICOLON", ";"))
        + SUCCESS + "\n",
        "", b"", id="text-after-semicolon-is-same-statement"),
    pytest.param(
        "USE nosuch;",
        dump(("USE", "use"), ("IDENTIFIER", "nosuch"), ("SEMICOLON", ";"))
        + error_envelope("Database does not exist: nosuch") + "\n",
        "", b"", id="error-envelope-is-a-result"),
    pytest.param(
        "Bogus 'Mixed Case' 4.5 >= x;",
        dump(("IDENTIFIER", "bogus"), ("STRING", "Mixed Case"), ("NUMBER", "4.5"),
             ("GREATER_EQUAL", ">="), ("IDENTIFIER", "x"), ("SEMICOLON", ";")),
        "Error: " + UNSUPPORTED + "\n", b"", id="unknown-first-word"),
    pytest.param(
        "x ! y;", "", "Error: Parsing error at line 1 at character 3\n", b"",
        id="lexical-error-dumps-nothing"),
    pytest.param(
        "SET BINANCE API_KEY 'Sh0w-Me-N0t';",
        dump(("SET", "set"), ("binance", "binance"), ("api_key", "api_key"), ("STRING", "***"),
             ("SEMICOLON", ";"))
        + SUCCESS + "\n",
        "", b"", id="api-key-masked"),
    pytest.param(
        "SET BINANCE API_KEY 'Sh0w-Me-N0t' 'again';",
        dump(("SET", "set"), ("binance", "binance"), ("api_key", "api_key"), ("STRING", "***"),
             ("STRING", "***"), ("SEMICOLON", ";")),
        "Error: Parse error: expect token type semi colon\n", b"", id="failed-api-key-masked"),
]


@pytest.mark.parametrize(("typed", "stdout", "stderr", "journal"), DUMP_CASES)
def test_token_dump_and_result(start_shell, typed, stdout, stderr, journal):
    shell = start_shell()
    shell.until(PROMPT)
    assert shell.type_line(typed) == typed + "\n" + stdout + PROMPT
    shell.send("exit\n")
    assert shell.finish() == 0
    assert shell.stderr() == stderr
    assert shell.journal() == journal


MEMORY_DUMP = dump(("MEMORY", "memory"), ("KEY", "key"), ("EQUAL", "="), ("IDENTIFIER", "a"),
                   ("VALUES", "values"), ("EQUAL", "="), ("STRING", "x"), ("SEMICOLON", ";"))
WARNING = "Warning: Failed to execute recovered SQL -> "

# (journal left behind, output before the first prompt, stderr)
REPLAY_CASES = [
    pytest.param(b"MEMORY KEY = a VALUES = 'x';", MEMORY_DUMP + SUCCESS + "\n", "",
                 id="one-statement"),
    pytest.param(
        b"CREATE DATABASE d;\nUSE d;",
        dump(("CREATE", "create"), ("DATABASE", "database"), ("IDENTIFIER", "d"),
             ("SEMICOLON", ";")) + SUCCESS + "\n"
        + dump(("USE", "use"), ("IDENTIFIER", "d"), ("SEMICOLON", ";")) + SUCCESS + "\n",
        "", id="two-statements"),
    pytest.param(b"bogus;", dump(("IDENTIFIER", "bogus"), ("SEMICOLON", ";")),
                 WARNING + UNSUPPORTED + "\n", id="failing-statement"),
    pytest.param(
        b"bogus;MEMORY KEY = a VALUES = 'x';\n",
        dump(("IDENTIFIER", "bogus"), ("SEMICOLON", ";")) + MEMORY_DUMP + SUCCESS + "\n",
        WARNING + UNSUPPORTED + "\n", id="replay-goes-on-after-failure"),
    pytest.param(b"MEMORY KEY = a VALUES = 'x;y';",
                 dump(("MEMORY", "memory"), ("KEY", "key"), ("EQUAL", "="), ("IDENTIFIER", "a"),
                      ("VALUES", "values"), ("EQUAL", "="), ("STRING", "x;y"), ("SEMICOLON", ";"))
                 + SUCCESS + "\n", "", id="semicolon-in-string-is-text"),
    pytest.param(b"SELECT * FROM items WHERE title = 'a; DROP TABLE items;' #", "",
                 WARNING + "Parsing error at line 1 at character 58 - unexpected character: #\n",
                 id="text-that-does-not-lex-fails-whole"),
]


@pytest.mark.parametrize(("journal", "replayed", "stderr"), REPLAY_CASES)
def test_replay_of_journal_left_behind(start_shell, journal, replayed, stderr):
    shell = start_shell(journal=journal)
    before_prompt = shell.until(PROMPT)
    assert before_prompt.endswith(replayed + PROMPT), before_prompt
    # Emptied by the replay; replayed statements are not journaled again, so
    # even a failing one leaves it empty.
    assert shell.journal() == b""
    shell.send("exit\n")
    assert shell.finish() == 0
    assert shell.stderr() == stderr


ITEMS = ["CREATE DATABASE d;", "USE d;", "CREATE TABLE items (id INT PRIMARY KEY, title VARCHAR(60));",
         "INSERT INTO items (title) VALUES ('cup');"]


def items_rows(*titles):
    return json.dumps([{"id": str(i), "title": t} for i, t in enumerate(titles, 1)], separators=(",", ":"))


# (statement, how it reaches the journal, the rows of items afterwards)
#   "failed": run through execute() and failed; a failed statement is not
#             replayed, so nothing of it ever runs again;
#   "crash":  left in the journal as a crash before its first change leaves
#             it, replayed whole: its literal is stored, never run.
LITERAL_CASES = [
    pytest.param("SELECT * FROM items WHERE title = 'a; DROP TABLE items;' #", "failed",
                 items_rows("cup"), id="failed-lexer-error"),
    pytest.param("bogus 'x; DELETE FROM items;';", "failed", items_rows("cup"), id="failed-unknown-word"),
    pytest.param("INSERT INTO items (title) VALUES ('order shipped; DELETE FROM items;');", "crash",
                 items_rows("cup", "order shipped; DELETE FROM items;"), id="crash-during-insert"),
    pytest.param('INSERT INTO items (title) VALUES ("it\'s; DROP TABLE items;");', "crash",
                 items_rows("cup", "it's; DROP TABLE items;"), id="crash-double-quoted-literal"),
    pytest.param("SELECT * FROM items WHERE title = 'a; DROP TABLE items;' #", "crash",
                 items_rows("cup"), id="crash-text-that-does-not-lex"),
]


@pytest.mark.parametrize(("statement", "how", "rows"), LITERAL_CASES)
def test_no_text_inside_a_literal_is_ever_run(start_shell, tmp_path, statement, how, rows):
    engine = Engine(tmp_path)
    if how == "failed":
        assert engine.run(ITEMS + [statement]).results[-1] == "Error\n"
        assert engine.read("logging.txt") == b""
        shell = start_shell()
    else:
        engine.run(ITEMS)
        shell = start_shell(journal=statement.encode())
    shell.until(PROMPT)
    shell.send("exit\n")
    assert shell.finish() == 0
    assert engine.run(["USE d;", "SELECT * FROM items;"]).results == [SUCCESS, rows]


ALREADY_APPLIED = "Recovered SQL already applied, not run again -> "
SETUP_N = ["CREATE DATABASE d;", "USE d;", "CREATE TABLE n (id INT PRIMARY KEY, v INT);",
           "INSERT INTO n (v) VALUES (5);", "INSERT INTO n (v) VALUES (7);", "CREATE DATABASE e;", "USE d;"]
PROBE = ["USE d;", "SELECT * FROM n;", "SELECT * FROM m;", "statistics count FROM n ON id;", "USE e;"]


@pytest.mark.parametrize("statement", [
    "INSERT INTO n (v) VALUES (5);",
    "UPDATE n SET v = 6 WHERE v = 5;",
    "DELETE FROM n WHERE v = 5;",
    "CREATE TABLE m (id INT PRIMARY KEY, v INT);",
    "DROP TABLE n;",
    "CREATE DATABASE f;",
    "DROP DATABASE e;",
])
def test_statement_already_on_disk_is_not_run_again(start_shell, tmp_path, statement):
    """A crash after a statement's last change but before the journal was
    emptied leaves it both on disk and in the journal (planted here: the
    journal as that crash leaves it). The shell says so in one line and does
    not run it a second time: the directory ends as one run of the statement
    leaves it (a table without UNIQUE would otherwise hold the row twice)."""
    reference = tmp_path / "reference"
    reference.mkdir()
    assert set(Engine(reference).run(SETUP_N + [statement]).results) == {SUCCESS}
    wanted = Engine(reference).run(PROBE).results

    work = tmp_path / "work"
    work.mkdir()
    engine = Engine(work)
    assert set(engine.run(SETUP_N + [statement]).results) == {SUCCESS}
    with open(work / "logging.txt", "wb") as f:
        f.write(statement.encode())
    shell = Shell(work)
    try:
        before_prompt = shell.until(PROMPT)
        assert ("\n" + before_prompt).endswith("\n" + ALREADY_APPLIED + statement + "\n" + PROMPT), before_prompt
        assert "END_OF_FILE" not in before_prompt  # nothing ran
        assert shell.journal() == b""
        shell.send("exit\n")
        assert shell.finish() == 0
        assert shell.stderr() == ""
    finally:
        shell.reap()
    assert engine.run(PROBE).results == wanted


@pytest.mark.parametrize("planted, mark", [
    pytest.param("INSERT INTO n (v) VALUES (9);", None, id="another-statement"),
    pytest.param("INSERT INTO n (v) VALUES (5); ", None, id="another-text"),
    pytest.param("INSERT INTO n (v) VALUES (5);", b"\x5a" * 4096, id="damaged-mark"),
    pytest.param("INSERT INTO n (v) VALUES (5);", b"", id="mark-file-emptied"),
])
def test_journal_without_a_mark_of_its_own_is_replayed(start_shell, tmp_path, planted, mark):
    """The mark left by the last statement speaks only for that text, and only
    while whole: any other journal runs as before."""
    engine = Engine(tmp_path)
    engine.run(SETUP_N[:4])
    if mark is not None:
        with open(tmp_path / "logging.mark", "wb") as f:
            f.write(mark)
    shell = start_shell(journal=planted.encode())
    assert shell.until(PROMPT).endswith(SUCCESS + "\n" + PROMPT)
    shell.send("exit\n")
    assert shell.finish() == 0
    rows = json.loads(engine.run(["USE d;", "SELECT * FROM n;"]).results[1])
    assert [r["v"] for r in rows] == ["5", planted.split("(")[2].split(")")[0]]


@pytest.mark.parametrize("damage", [{"remove": "logging.mark"}, {"truncate": "logging.mark"}],
                         ids=["removed", "cut-to-nothing"])
def test_mark_file_changed_under_a_running_engine(tmp_path, damage):
    """The mark file is mapped; someone removing or shortening it while the
    engine runs must not crash the engine (a store past the end of a mapped
    file is SIGBUS), and the next statement's mark is whole again."""
    statement = "INSERT INTO n (v) VALUES (6);"
    engine = Engine(tmp_path)
    run = engine.run(SETUP_N[:4] + [damage, statement, "SELECT * FROM n;"])
    assert run.results[-3:] == [None, SUCCESS, '[{"id":"1","v":"5"},{"id":"2","v":"6"}]']
    with open(tmp_path / "logging.txt", "wb") as f:
        f.write(statement.encode())  # as a crash before the journal's clear leaves it
    shell = Shell(tmp_path)
    try:
        assert ("\n" + shell.until(PROMPT)).endswith("\n" + ALREADY_APPLIED + statement + "\n" + PROMPT)
        shell.send("exit\n")
        assert shell.finish() == 0
    finally:
        shell.reap()


def test_blank_journal_replays_nothing_and_is_left_alone(start_shell):
    shell = start_shell(journal=b" \n\t\r\n")
    assert "END_OF_FILE" not in shell.until(PROMPT)
    shell.send("exit\n")
    assert shell.finish() == 0
    assert shell.journal() == b" \n\t\r\n"


def test_replayed_statement_takes_effect(start_shell, tmp_path):
    shell = start_shell(journal=b"CREATE DATABASE d;")
    shell.until(PROMPT)
    assert (tmp_path / "db" / "d.tovel.db").exists()
    # Running it again now finds the database there.
    assert shell.type_line("CREATE DATABASE d;").endswith(
        error_envelope("Database already exists") + "\n" + PROMPT)


# A host program with a thread of its own beside the shell.
TICKER = r"""
import os, sys, threading, time
import krune
os.chdir(sys.argv[1])
ticks = open(sys.argv[2], "w", buffering=1)
def tick():
    while True:
        ticks.write("t\n")
        time.sleep(0.01)
engine = krune.Kestrune()
engine.init()
threading.Thread(target=tick, daemon=True).start()
engine.enter_shell()
"""


def test_other_python_threads_run_while_the_shell_waits(tmp_path):
    ticks = tmp_path / "ticks"
    shell = Shell(tmp_path, argv=[sys.executable, "-c", TICKER, str(tmp_path), str(ticks)])
    try:
        shell.until(PROMPT)
        shell.wait_line_mode()  # the shell now blocks reading a key

        def count():
            with open(ticks) as f:
                return f.read().count("\n")
        first = count()
        deadline = time.monotonic() + DEADLINE
        while count() < first + 20 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert count() >= first + 20, "the ticker ticked %d times while the shell waited" % (count() - first)
        # Statements still run, under the interpreter lock.
        assert shell.type_line("MEMORY KEY = a VALUES = 'x';").endswith(SUCCESS + "\n" + PROMPT)
        shell.send("exit\n")
        assert shell.finish() == 0
    finally:
        shell.reap()


@pytest.mark.parametrize("ending", ["close", "byte3"])
@pytest.mark.parametrize("at_continuation", [False, True], ids=["main", "continuation"])
def test_end_of_input_ends_the_shell(start_shell, ending, at_continuation):
    """Standard input is a pipe here: the terminal calls fail and reading
    still works byte by byte."""
    shell = start_shell(tty=False)
    shell.until(PROMPT)
    expected = PROMPT
    if at_continuation:
        shell.send("MEMORY KEY = a VALUES = 'x'\n")
        expected += "MEMORY KEY = a VALUES = 'x'\n" + CONT
    if ending == "byte3":
        shell.send(b"\x03")
    shell.close_input()
    assert shell.finish() == 0
    assert shell.out.decode() == expected + "\n"
    assert shell.stderr() == ""
    # Nothing ran: a statement would have been journaled.
    assert not os.path.exists(os.path.join(shell.workdir, "logging.txt")) or shell.journal() == b""


def test_piped_input_runs_statements(start_shell):
    shell = start_shell(tty=False)
    shell.send("MEMORY KEY = a VALUES = 'x';\nexit\n")
    assert shell.finish() == 0
    assert shell.out.decode() == (PROMPT + "MEMORY KEY = a VALUES = 'x';\n" + MEMORY_DUMP
                                  + SUCCESS + "\n" + PROMPT + "exit\n")


def test_terminal_hangup_at_continuation_ends_the_shell(start_shell):
    shell = start_shell()
    shell.until(PROMPT)
    assert shell.type_line("bogus") == "bogus\n" + CONT
    shell.wait_line_mode()
    shell.close_input()
    shell.finish()  # raises when the shell keeps running
    assert "Error" not in shell.stderr()
