// The brand lockup: the shield beside "KESTREL IT™" and the product name, read out as one phrase.
const SHIELD_SIZES = { normal: [30, 38], compact: [24, 30], sheet: [19, 24] };

export function BrandLockup({ size = 'normal' }) {
  const [width, height] = SHIELD_SIZES[size] ?? SHIELD_SIZES.normal;
  return (
    <div className="brand-lockup" role="img" aria-label="KESTREL IT with KestrelVault">
      <img src="/brand/kestrel-shield-compact.svg" width={width} height={height} alt="" />
      <div className="brand-lines" aria-hidden="true">
        <span className="brand-mark">
          KESTREL IT<sup>™</sup>
        </span>
        <span className="brand-name">KestrelVault</span>
      </div>
    </div>
  );
}
