# Copies every segment of a JBIG2 file of one page into a sequential file, and each segment of
# the given type a second time right after it, under a new number with the same referred-to
# segments.
#
#   duplicate_segment.py IN.jb2 OUT.jb2 TYPE
import sys,struct
def parse(b):
    assert b[:8]==bytes([0x97,0x4A,0x42,0x32,0x0D,0x0A,0x1A,0x0A])
    flags=b[8]; p=9
    if not flags&2: p+=4
    seq=flags&1
    segs=[]
    while p<len(b):
        h0=p; num,=struct.unpack(">I",b[p:p+4]); f=b[p+4]; p+=5
        r=b[p]; cnt=r>>5
        if cnt==7: cnt=struct.unpack(">I",b[p:p+4])[0]&0x1fffffff; p+=4+(cnt+8)//8
        else: p+=1
        rs=1 if num<=256 else 2 if num<=65536 else 4
        refs=[int.from_bytes(b[p+i*rs:p+i*rs+rs],"big") for i in range(cnt)]; p+=cnt*rs
        pg=b[p:p+(4 if f&0x40 else 1)]; p+=len(pg)
        ln,=struct.unpack(">I",b[p:p+4]); p+=4
        segs.append(dict(num=num,f=f,refs=refs,page=int.from_bytes(pg,"big"),len=ln,hdr=b[h0:p]))
        if seq:
            segs[-1]['data']=b[p:p+ln]; p+=ln
        if (f&63)==51 and not seq: break
    if not seq:
        for s in segs: s['data']=b[p:p+s['len']]; p+=s['len']
    return b[:9]+(b[9:13] if not flags&2 else b""),segs
def header(num,f,refs,page,ln):
    assert len(refs)<=4 and num<=256 and page<256
    return struct.pack(">IBB",num,f&~0x40,len(refs)<<5)+bytes(refs)+bytes([page])+struct.pack(">I",ln)
fh,segs=parse(open(sys.argv[1],"rb").read())
want=int(sys.argv[3])  # segment type to duplicate
top=max(s['num'] for s in segs)
out=bytearray(fh); out[8]|=1
for s in segs:
    out+=header(s['num'],s['f'],s['refs'],s['page'],len(s['data']))+s['data']
    if (s['f']&63)==want:
        top+=1; out+=header(top,s['f'],s['refs'],s['page'],len(s['data']))+s['data']
        print("duplicated",s['num'],"as",top,"refs",s['refs'],file=sys.stderr)
open(sys.argv[2],"wb").write(out)
