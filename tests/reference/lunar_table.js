// Writes the lunar year table of core/calendar/lunar.cpp from lunar-javascript, which follows
// the published calendar on every day the conversion serves (see tests/reference/README.md).
// Each word: bits 0-12 the months in order (leap month at its place), 1 for 30 days;
// bits 13-16 the leap month (0 none); bits 17-21 the new-year day counted from 21 January.
'use strict';
const { LunarYear, Solar } = require('lunar-javascript');

const words = [];
for (let year = 1900; year <= 2101; year++) {
  const ly = LunarYear.fromYear(year);
  const months = ly.getMonthsInYear();
  let bits = 0;
  months.forEach((m, i) => { if (m.getDayCount() === 30) bits |= 1 << i; });
  const first = Solar.fromJulianDay(months[0].getFirstJulianDay());
  const fromJan21 = Math.round((Date.UTC(first.getYear(), first.getMonth() - 1, first.getDay()) -
                                Date.UTC(first.getYear(), 0, 21)) / 86400000);
  if (first.getYear() !== year || fromJan21 < 0 || fromJan21 > 31) throw new Error(`new year ${year}`);
  if ((ly.getLeapMonth() ? 13 : 12) !== months.length) throw new Error(`months ${year}`);
  words.push(bits | (ly.getLeapMonth() << 13) | (fromJan21 << 17));
}
const rows = [];
for (let i = 0; i < words.length; i += 8) {
  const row = words.slice(i, i + 8).map((w) => '0x' + w.toString(16).padStart(6, '0')).join(', ');
  rows.push(`    ${row},  // ${1900 + i}`);
}
process.stdout.write(rows.join('\n') + '\n');
