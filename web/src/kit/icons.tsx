const GEAR = ["...#...", ".#####.", ".#...#.", "##.#.##", ".#...#.", ".#####.", "...#..."];

/** A 14 px dot-matrix gear in the current colour. */
export function SettingsIcon() {
  return (
    <svg width="14" height="14" viewBox="0 0 14 14" aria-hidden="true" className="ty-icon-gear">
      {GEAR.flatMap((row, y) =>
        [...row].map((c, x) => (c === "#" ? <circle key={`${x}-${y}`} cx={x * 2 + 1} cy={y * 2 + 1} r={0.8} fill="currentColor" /> : null)),
      )}
    </svg>
  );
}
