// Prints the Chinese lunar date of every day from FIRST to LAST (YYYY-MM-DD, default
// 1901-02-19..2101-01-28) as lunar-javascript gives it, one line a day:
// "YYYY-MM-DD month leap day" (leap 1 in a leap month). Needs `npm ci` in this folder.
'use strict';
const { Solar } = require('lunar-javascript');

const [first = '1901-02-19', last = '2101-01-28'] = process.argv.slice(2);
const day = 86400000;
const lines = [];
for (let t = Date.parse(first + 'T00:00:00Z'); t <= Date.parse(last + 'T00:00:00Z'); t += day) {
  const d = new Date(t);
  const lunar = Solar.fromYmd(d.getUTCFullYear(), d.getUTCMonth() + 1, d.getUTCDate()).getLunar();
  const month = lunar.getMonth();
  lines.push(`${d.toISOString().slice(0, 10)} ${Math.abs(month)} ${month < 0 ? 1 : 0} ${lunar.getDay()}`);
}
process.stdout.write(lines.join('\n') + '\n');
