// The QR code of an authenticator set-up, drawn as one SVG path.
import qrcode from "qrcode-generator";

// The QR code (level M, smallest version) as a view-box size and one path of unit squares.
export function qrPath(value: string): { size: number; path: string } {
  const qr = qrcode(0, "M");
  qr.addData(value);
  qr.make();
  const modules = qr.getModuleCount();
  let path = "";
  for (let row = 0; row < modules; row++) {
    for (let col = 0; col < modules; col++) {
      if (qr.isDark(row, col)) path += `M${col + 4} ${row + 4}h1v1h-1z`;
    }
  }
  return { size: modules + 8, path };
}

export function QrSvg({ value, label }: { value: string; label: string }) {
  const { size, path } = qrPath(value);
  return (
    <svg className="qr" role="img" aria-label={label} viewBox={`0 0 ${size} ${size}`} shapeRendering="crispEdges" width={size * 4} height={size * 4}>
      <rect width={size} height={size} fill="#fff" />
      <path d={path} fill="#000" />
    </svg>
  );
}
