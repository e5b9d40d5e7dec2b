#!/usr/bin/python3
"""Prints the Chinese lunar date of every day from FIRST to LAST (default 1901-02-19..2101-01-28)
as Debian's python3-lunardate gives it, one line a day: "YYYY-MM-DD month leap day". Its table
ends with the lunar year 2099 (solar 2100-02-08): later days are not printed."""
import datetime
import sys

import lunardate

first = datetime.date.fromisoformat(sys.argv[1] if len(sys.argv) > 1 else "1901-02-19")
last = datetime.date.fromisoformat(sys.argv[2] if len(sys.argv) > 2 else "2101-01-28")
out = []
day = first
year = None
while day <= last:
    lunar = lunardate.LunarDate.fromSolarDate(day.year, day.month, day.day)
    # Past its table it starts its last year again instead of failing.
    new_year = (lunar.month, lunar.day, lunar.isLeapMonth) == (1, 1, False)
    if lunar.year > 2099 or (new_year and year is not None and lunar.year <= year):
        break
    year = lunar.year
    out.append(f"{day} {lunar.month} {int(lunar.isLeapMonth)} {lunar.day}\n")
    day += datetime.timedelta(days=1)
sys.stdout.write("".join(out))
