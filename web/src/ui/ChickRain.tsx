import { useEffect, useRef } from "react";

const kChicks = 20;
const kDurationMs = 4000;

interface Chick {
  x: number;
  y: number;
  speed: number;
  rotation: number;
  spin: number;
  size: number;
  drift: number;
}

const between = (lo: number, hi: number) => lo + Math.random() * (hi - lo);

function newChick(width: number): Chick {
  return {
    x: Math.random() * width,
    y: -50,
    speed: between(2, 5),
    rotation: between(0, 360),
    spin: between(-1, 1),
    size: between(32, 48),
    drift: between(-1, 1),
  };
}

// One frame of motion; a chick meeting a side bounces back with some loss.
export function stepChick(c: Chick, width: number): Chick {
  let x = c.x + c.drift;
  let drift = c.drift;
  const right = width - c.size;
  if (x < 0 || x > right) {
    drift = -drift * 0.8;
    x = Math.min(Math.max(x, 0), Math.max(right, 0));
  }
  return { ...c, x, y: c.y + c.speed, rotation: c.rotation + c.spin, drift };
}

// The logo's celebration: falling chicks over everything for four seconds.
// Positions are written straight to the elements each frame rather than
// through React state, so twenty moving chicks cost no re-renders.
export function ChickRain({ onDone }: { onDone: () => void }) {
  const layer = useRef<HTMLDivElement>(null);
  useEffect(() => {
    let width = window.innerWidth;
    const onResize = () => (width = window.innerWidth);
    window.addEventListener("resize", onResize);
    let chicks = Array.from({ length: kChicks }, () => newChick(width));
    let frame = requestAnimationFrame(function tick() {
      chicks = chicks.map((c) => stepChick(c, width));
      const nodes = layer.current?.children ?? [];
      chicks.forEach((c, i) => {
        const node = nodes[i] as HTMLElement | undefined;
        if (!node) return;
        node.style.transform = `translate(${c.x}px, ${c.y}px) rotate(${c.rotation}deg)`;
        node.style.width = node.style.height = `${c.size}px`;
      });
      frame = requestAnimationFrame(tick);
    });
    const timer = setTimeout(onDone, kDurationMs);
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
      window.removeEventListener("resize", onResize);
    };
  }, []);
  return (
    <div ref={layer} className="chick-layer" aria-hidden="true">
      {Array.from({ length: kChicks }, (_, i) => (
        <Chick key={i} />
      ))}
    </div>
  );
}

// The baby chick (U+1F425) drawn, not typed: a machine without a colour
// emoji font would show an empty box for the character.
function Chick() {
  return (
    <svg className="chick" viewBox="0 0 64 64" width={40} height={40}>
      <ellipse cx={34} cy={44} rx={21} ry={18} fill="#000" opacity={0.25} />
      <path d="M26 58 l-4 4 M26 58 l0 5 M26 58 l4 4 M38 58 l-4 4 M38 58 l0 5 M38 58 l4 4" stroke="#f08c00" strokeWidth={2.5} strokeLinecap="round" />
      <ellipse cx={32} cy={42} rx={20} ry={17} fill="#ffd43b" />
      <ellipse cx={14} cy={42} rx={5} ry={9} fill="#fab005" transform="rotate(20 14 42)" />
      <ellipse cx={50} cy={42} rx={5} ry={9} fill="#fab005" transform="rotate(-20 50 42)" />
      <circle cx={32} cy={22} r={14} fill="#ffd43b" />
      <path d="M30 9 q2 -7 5 -1 q3 -4 3 2" fill="none" stroke="#fab005" strokeWidth={2.5} strokeLinecap="round" />
      <circle cx={26.5} cy={20} r={2.4} fill="#212529" />
      <circle cx={37.5} cy={20} r={2.4} fill="#212529" />
      <path d="M27.5 25 h9 l-4.5 5.5 z" fill="#f76707" />
      <circle cx={22} cy={26} r={2.5} fill="#ffa8a8" opacity={0.7} />
      <circle cx={42} cy={26} r={2.5} fill="#ffa8a8" opacity={0.7} />
    </svg>
  );
}
