"""krune.replay and krune.sweep: recorded ticks through the engine's own
indicators and strategies, for backtesting and parameter sweeps.

The records run through the same C++ functions as the live packet parser
(ring update, indicator run, strategy verdict), on slots and instances the
replay owns: no init(), no directory lock, and nothing of a running engine
(its slots, queues, counters or WebSocket clients) is touched. A signal a
replay reports is the signal the live engine fired, or would have fired, for
the same records.

Sources: (workdir, database, table) -- a tick table's batch records, read
with read_ticks -- or a pyarrow.Table, or the path of a Parquet file (an
export). Every column is a value column, in order, except "ts" (receive
times, when recorded) and top0 ... top3 (top-of-book words, as read_ticks
names them). Value columns must be int64 without nulls."""

import datetime
import itertools
import os
from dataclasses import dataclass

import numpy as np
import pyarrow as pa

from . import _krune
from .files import ReadError
from .readers import TOP_COLUMNS, read_ticks

TS_COLUMN = "ts"

# Names a grid may give each built-in kind's first argument, besides argN.
ARGUMENT_NAMES = {"sma": ("window",), "basic": ("threshold",), "again": ("threshold",)}


@dataclass
class ReplayResult:
    signals: pa.Table   # record (int64), ts (if recorded), strategy (int32): every fired signal, in order
    values: object      # pa.Table of each indicator's value after every record, or None
    final: dict         # indicator name -> value after the last record, as FETCH VALUES answers


@dataclass
class SweepResult:
    counts: pa.Table    # one row per combination: the grid's values, "signals", "signals.<strategy>"
    signals: object     # pa.Table (combination, record, ts, strategy), or None


def replay(source, indicators=(), strategies=(), start=None, stop=None, values=False):
    """Replays the records of `source` through `indicators` (tuples
    (name, args, column, ticks), as ADD INDICATOR takes them) and
    `strategies` ((name, args, ticks), as ENABLE STRATEGY), attached in that
    order to one slot. `start`/`stop` pick records start .. stop - 1 (record
    numbers; or, for a source with ts, datetimes or numpy.datetime64: the
    records from the first at or after `start` up to the first after it at
    or after `stop`). The indicators and strategies start empty at the first
    record replayed: a range is replayed as if the engine had started there."""
    records = _Records(source, start, stop)
    combination = (_indicators(indicators), _strategies(strategies))
    (out,) = records.run([combination], True, values)
    signals = records.signal_table(out["records"], out["strategies"])
    table = None
    if values:
        columns = [pa.array(out["values"][p]) for p in range(len(out["indicators"]))]
        table = records.numbered(columns, out["indicators"])
    return ReplayResult(signals, table, dict(zip(out["indicators"], out["final"])))


def sweep(source, indicators=(), strategies=(), grid=None, start=None, stop=None, signals=False):
    """Replays every combination of `grid` over one read of `source`, in one
    pass over its records. `grid` maps "<kind>.<parameter>" to the values to
    try: parameter "ticks", "column" (indicators), "argN" (the N-th argument)
    or the kind's name for its first argument ("sma.window",
    "basic.threshold", "again.threshold"). Combinations with the same
    indicators share their indicator runs. Returns a SweepResult: `counts`
    has a row per combination (in the order of itertools.product over the
    grid) and, with `signals`, every combination's signals."""
    grid = dict(grid or {})
    base = (_indicators(indicators), _strategies(strategies))
    keys = list(grid)
    setters = [_parameter(base, key) for key in keys]
    choices = [list(grid[key]) for key in keys]
    combinations = []
    for chosen in itertools.product(*choices):
        indicators_now = [list(setting) for setting in base[0]]
        strategies_now = [list(setting) for setting in base[1]]
        for setter, value in zip(setters, chosen):
            setter(indicators_now, strategies_now, value)
        combinations.append(([tuple(s) for s in indicators_now], [tuple(s) for s in strategies_now]))

    records = _Records(source, start, stop)
    outs = records.run(combinations, signals, False)
    columns = {key: [chosen[i] for chosen in itertools.product(*choices)] for i, key in enumerate(keys)}
    columns["signals"] = [int(sum(out["fired"])) for out in outs]
    for k, setting in enumerate(base[1]):
        columns["signals." + setting[0].lower()] = [int(out["fired"][k]) for out in outs]
    counts = pa.table({name: pa.array(v) if name in keys else pa.array(v, pa.int64())
                       for name, v in columns.items()})
    table = None
    if signals:
        combination = np.concatenate([np.full(len(out["records"]), c, dtype=np.int32)
                                      for c, out in enumerate(outs)]) if outs else np.empty(0, np.int32)
        record = np.concatenate([out["records"] for out in outs]) if outs else np.empty(0, np.int64)
        strategy = np.concatenate([out["strategies"] for out in outs]) if outs else np.empty(0, np.int32)
        table = records.signal_table(record, strategy)
        table = table.add_column(0, "combination", pa.array(combination))
    return SweepResult(counts, table)


# ---------------------------------------------------------------- arguments

def _arguments(args, what):
    if isinstance(args, (str, int)) and not isinstance(args, bool):
        args = [args]
    try:
        return [a if isinstance(a, str) else str(int(a)) for a in args]
    except (TypeError, ValueError):
        raise TypeError("the arguments of %s must be texts or integers, not %r" % (what, args)) from None


def _integer(value, what):
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError("%s must be an integer, not %r" % (what, value))
    return int(value)


def _indicators(given):
    out = []
    for setting in given:
        if len(setting) != 4 or not isinstance(setting[0], str):
            raise TypeError("an indicator is (name, args, column, ticks), not %r" % (setting,))
        name, args, column, ticks = setting
        out.append((name, _arguments(args, name), _integer(column, "an indicator's column"),
                    _integer(ticks, "an indicator's ticks")))
    return out


def _strategies(given):
    out = []
    for setting in given:
        if len(setting) != 3 or not isinstance(setting[0], str):
            raise TypeError("a strategy is (name, args, ticks), not %r" % (setting,))
        name, args, ticks = setting
        out.append((name, _arguments(args, name), _integer(ticks, "a strategy's ticks")))
    return out


def _parameter(base, key):
    """A function (indicators, strategies, value) that sets the grid's
    parameter `key` in a combination's copies of the settings."""
    kind, _, parameter = key.partition(".")
    for family, settings in (("indicator", base[0]), ("strategy", base[1])):
        for at, setting in enumerate(settings):
            if setting[0].lower() != kind.lower():
                continue
            field = {"ticks": 3 if family == "indicator" else 2}.get(parameter)
            if family == "indicator" and parameter == "column":
                field = 2
            argument = None
            if parameter in ARGUMENT_NAMES.get(kind.lower(), ()):
                argument = 0
            elif parameter.startswith("arg") and parameter[3:].isdigit():
                argument = int(parameter[3:])
            if field is None and argument is None:
                raise ValueError("grid key %r: %s %r has no parameter %r" % (key, family, kind, parameter))
            index = 0 if family == "indicator" else 1

            def setter(indicators, strategies, value, index=index, at=at, field=field, argument=argument):
                setting = (indicators, strategies)[index][at]
                if field is not None:
                    setting[field] = _integer(value, "grid value of %r" % key)
                else:
                    args = list(setting[1])
                    if argument >= len(args):
                        args += ["0"] * (argument + 1 - len(args))
                    args[argument] = _arguments(value, key)[0]
                    setting[1] = args
            return setter
    raise ValueError("grid key %r names no indicator or strategy of the replay" % key)


# ---------------------------------------------------------------- sources

class _Records:
    """The records of a source, split into value columns, top-of-book words
    and receive times, cut to the range asked for."""

    def __init__(self, source, start, stop):
        table = _source_table(source)
        names = table.column_names
        self.top = all(name in names for name in TOP_COLUMNS)
        reserved = set(TOP_COLUMNS if self.top else ()) | {TS_COLUMN}
        value_names = [name for name in names if name not in reserved]
        for name in value_names + (list(TOP_COLUMNS) if self.top else []):
            column = table.column(name)
            if column.type != pa.int64():
                raise ValueError("column %r is %s, not int64: a replay reads int64 values" % (name, column.type))
            if column.null_count:
                raise ValueError("column %r has %d nulls: a replay reads whole records" % (name, column.null_count))
        self.columns = len(value_names)
        self.ts = table.column(TS_COLUMN) if TS_COLUMN in names else None
        if self.ts is not None and not (pa.types.is_timestamp(self.ts.type) or self.ts.type == pa.int64()):
            raise ValueError("column 'ts' is %s, not a timestamp" % self.ts.type)
        self.first, last = self._range(start, stop, table.num_rows)
        self.words = [np.ascontiguousarray(table.column(name).to_numpy()[self.first:last], dtype=np.int64)
                      for name in value_names + (list(TOP_COLUMNS) if self.top else [])]
        self.count = last - self.first

    def _range(self, start, stop, n):
        if _is_instant(start) or _is_instant(stop):
            if self.ts is None:
                raise ValueError("start and stop are timestamps, but the source has no 'ts' column: "
                                 "give record numbers")
            times = _ts_numbers(self.ts)
            unit = self.ts.type.unit if pa.types.is_timestamp(self.ts.type) else "ns"
            first = 0 if start is None else _first_at_or_after(times, _instant(start, unit, "start"), 0)
            last = n if stop is None else _first_at_or_after(times, _instant(stop, unit, "stop"), first)
            return first, last
        first = 0 if start is None else _integer(start, "start")
        last = n if stop is None else _integer(stop, "stop")
        if first < 0 or last < 0:
            raise ValueError("start and stop are record numbers from 0, not %r and %r" % (start, stop))
        if first > last:
            raise ValueError("start (%d) is after stop (%d)" % (first, last))
        return min(first, n), min(last, n)

    def run(self, combinations, keep_signals, keep_values):
        return _krune._replay_records(self.words, self.columns, self.top, self.first, combinations,
                                      keep_signals, keep_values)

    def numbered(self, columns, names):
        """A table of `columns` (one value per record replayed), after the
        record numbers and, when recorded, the times."""
        record = pa.array(np.arange(self.first, self.first + self.count, dtype=np.int64))
        head = [record] + ([self.ts.slice(self.first, self.count).combine_chunks()] if self.ts is not None else [])
        head_names = ["record"] + ([TS_COLUMN] if self.ts is not None else [])
        return pa.Table.from_arrays(head + columns, names=head_names + list(names))

    def signal_table(self, records, strategies):
        arrays = [pa.array(records, pa.int64())]
        names = ["record"]
        if self.ts is not None:
            arrays.append(self.ts.take(pa.array(records, pa.int64())).combine_chunks())
            names.append(TS_COLUMN)
        arrays.append(pa.array(strategies, pa.int32()))
        names.append("strategy")
        return pa.Table.from_arrays(arrays, names=names)


def _source_table(source):
    if isinstance(source, tuple) and len(source) == 3:
        return read_ticks(*source)
    if isinstance(source, pa.Table):
        return source
    if isinstance(source, pa.RecordBatch):
        return pa.Table.from_batches([source])
    if isinstance(source, (str, os.PathLike)):
        import pyarrow.parquet as pq
        try:
            return pq.read_table(source)
        except (OSError, pa.ArrowException) as e:
            raise ReadError("cannot read Parquet file %s: %s" % (os.fspath(source), e)) from None
    raise TypeError("a replay source is (workdir, database, table), a pyarrow.Table or a Parquet path, not %r"
                    % type(source).__name__)


def _is_instant(value):
    return isinstance(value, (datetime.datetime, np.datetime64))


def _instant(value, unit, what):
    """`value` as a count of `unit`s since the epoch; a naive datetime is UTC."""
    if hasattr(value, "tz_convert"):  # pandas.Timestamp: keeps nanoseconds
        if value.tzinfo is not None:
            value = value.tz_convert("UTC").tz_localize(None)
        value = value.to_datetime64()
    elif isinstance(value, datetime.datetime):
        if value.tzinfo is not None:
            value = value.astimezone(datetime.timezone.utc).replace(tzinfo=None)
        value = np.datetime64(value, "us")
    if not isinstance(value, np.datetime64):
        raise TypeError("%s must be a record number or a datetime, not %r" % (what, value))
    return int(value.astype("datetime64[%s]" % unit).astype(np.int64))


def _ts_numbers(ts):
    column = ts.combine_chunks() if isinstance(ts, pa.ChunkedArray) else ts
    return column.cast(pa.int64()).to_numpy(zero_copy_only=False)


def _first_at_or_after(times, instant, begin):
    at = np.flatnonzero(times[begin:] >= instant)
    return begin + int(at[0]) if len(at) else len(times)
